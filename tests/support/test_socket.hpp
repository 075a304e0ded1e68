// TestSocket and TestListener: loopback connections for the wire and process tests, on the
// shared loopback helpers (loopback.hpp), every wait bounded so a broken server fails the test
// instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "loopback.hpp"

namespace orvane::test {

class TestSocket {
 public:
  TestSocket() = default;
  explicit TestSocket(Fd fd) : fd_(std::move(fd)) {}

  // Connects to address:port (IPv4 or IPv6 text); an invalid socket when the connection fails.
  static TestSocket connect(std::string_view address, std::uint16_t port,
                            std::chrono::milliseconds timeout = 5000ms);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Sends everything, waiting up to the timeout for the peer to take it.
  bool send_all(std::string_view data, std::chrono::milliseconds timeout = 30000ms);
  // Reads until `total` bytes have arrived, end of stream, an error, or the timeout.
  std::string read_exact(std::size_t total, std::chrono::milliseconds timeout = 5000ms);
  // Reads until the peer ends the stream (or errors), within the timeout. `closed` tells which.
  std::string read_until_close(std::chrono::milliseconds timeout = 5000ms, bool* closed = nullptr);
  // Reads until `marker` appears; returns everything read so far.
  std::string read_until(std::string_view marker, std::chrono::milliseconds timeout = 5000ms);
  // True when nothing arrives and the stream stays open for `quiet`.
  bool stays_silent(std::chrono::milliseconds quiet);
  void shutdown_write();
  void reset() { close_with_reset(fd_); }  // close with an RST (SO_LINGER 0)
  void close() { fd_.reset(); }

 private:
  Fd fd_;
};

// A listener on address:port (IPv4 or IPv6; port 0 picks one); accept() waits up to the timeout.
class TestListener {
 public:
  static std::optional<TestListener> listen(std::string_view address, std::uint16_t port,
                                            int backlog = 128);
  TestSocket accept(std::chrono::milliseconds timeout = 5000ms);
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }

 private:
  TestListener(Fd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  Fd fd_;
  std::uint16_t port_;
};

// POST "/wsproxy" on `control` for the host `host_json` (the text of a JSON string, escapes
// already written); the port the answer grants, 0 when it grants none.
int request_relay(TestSocket& control, std::string_view host_json);
// The same on a new connection to the helper's control port.
int request_relay(std::string_view host_json);

// Sends kGetRoot on `client`; true when the root text comes back within `timeout`.
bool answers_root(TestSocket& client, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The same on a new connection to the helper's control port.
bool answers_root();
// Asks answers_root() again every 25 ms until it is true (then true) or `limit` has passed: for a
// helper whose listening line cannot be waited for, or one that is recovering.
bool wait_until_serving(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace orvane::test
