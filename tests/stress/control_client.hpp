// The stress suite's HTTP/1.1 client for the control server, with its exact expected answers.
// The sockets underneath are the test harness's (loopback.hpp), whose names the suite uses as
// its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "loopback.hpp"

namespace orvane::stress {

using test::accept_within;
using test::Clock;
using test::connect_start;
using test::connect_tcp;
using test::Fd;
using test::kControlPort;
using test::kCorsFields;
using test::kFirstRelayPort;
using test::kGetRoot;
using test::kRelayPortsEnd;
using test::kTargetPort;
using test::listen_tcp;
using test::mask_date;
using test::millis_between;
using test::port_bindable;
using test::raise_open_files_limit;
using test::read_exact;
using test::read_until_quiet;
using test::relay_request;
using test::relay_request_with_body;
using test::seconds_since;
using test::send_all;
using test::unmasked_size;
using test::wait_fd;
using namespace std::chrono_literals;

struct HttpResponse {
  int status = 0;
  std::string raw;      // head and body exactly as received
  bool closes = false;  // the answer carries "connection: close"
};

// One client connection to the control server; answers are read by their content-length, so
// the connection can carry any number of requests in turn.
class ControlClient {
 public:
  bool open(Clock::time_point deadline, std::string* error = nullptr);
  bool is_open() const { return fd_.valid(); }
  void close() {
    fd_.reset();
    pending_.clear();
  }
  int fd() const { return fd_.get(); }
  // Sends one request and reads one answer (skipping interim 1xx answers); nullopt with a reason
  // on failure, and the connection closed.
  std::optional<HttpResponse> exchange(std::string_view request, Clock::time_point deadline,
                                       std::string* error);

 private:
  Fd fd_;
  std::string pending_;
};

// Exact answers of the control server, date masked.
std::string expected_answer(int status, std::string_view body, bool closes = false);
std::string relay_granted_body(int port);
inline const std::string kRootBody = "Orvane helper";
// Bytes as printable text for a failure message: \r, \n and other control bytes escaped, cut
// after `limit` bytes.
std::string escape(std::string_view bytes, std::size_t limit = 160);

// The port of a masked answer that is exactly a granted relay; 0 otherwise.
int granted_port(const HttpResponse& response);

}  // namespace orvane::stress
