// Loopback sockets for the stress suite: non-blocking descriptors, every wait bounded by a
// deadline, and a small HTTP/1.1 client for the control server with its exact expected answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::stress {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kControlPort = 45510;
inline constexpr std::uint16_t kFirstRelayPort = 8000;
inline constexpr std::uint16_t kRelayPortsEnd = 9000;  // exclusive
inline constexpr std::uint16_t kTargetPort = 8083;

// An owned descriptor, closed at destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  void reset_hard();  // close with an RST (SO_LINGER 0)

 private:
  int fd_ = -1;
};

double seconds_since(Clock::time_point start);
double millis_between(Clock::time_point from, Clock::time_point to);

// Raises this process's open-files limit to its hard limit; the new soft limit.
unsigned long raise_open_files_limit();

// Non-blocking IPv4 connect, waited for until `deadline`; invalid on failure (errno kept in
// `error` when given: ETIMEDOUT when the deadline passed first).
Fd connect_tcp(std::string_view address, std::uint16_t port, Clock::time_point deadline,
               int* error = nullptr);
// Starts a non-blocking connect and returns at once (the handshake may still be in progress).
Fd connect_start(std::string_view address, std::uint16_t port, int* error = nullptr);
// A non-blocking listener with SO_REUSEADDR; invalid when the address is taken.
Fd listen_tcp(std::string_view address, std::uint16_t port, int backlog);
// True when 127.0.0.1:port could be bound now the way the helper binds it (SO_REUSEADDR):
// nobody listens on it.
bool port_bindable(std::uint16_t port);

// Waits for `events` on fd; >0 ready (revents), 0 deadline passed, <0 poll failed.
int wait_fd(int fd, short events, Clock::time_point deadline);
bool send_all(int fd, std::string_view data, Clock::time_point deadline);
// Reads until `size` bytes have come (or end of stream, an error, the deadline); what came.
std::string read_exact(int fd, std::size_t size, Clock::time_point deadline);
// The length of a control server answer whose date-masked form is `masked`.
inline std::size_t unmasked_size(const std::string& masked) { return masked.size() - 6 + 29; }
// Reads what arrives until the peer closes, an error, `quiet` without bytes, or the deadline;
// appends to out (at most `limit` bytes kept). True when the peer closed or reset the stream.
bool read_until_quiet(int fd, std::string& out, std::chrono::milliseconds quiet,
                      Clock::time_point deadline, std::size_t limit = 1 << 20);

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

// The answer with its date value replaced by "<DATE>", when the date has the right form
// ("Sun, 06 Nov 1994 08:49:37 GMT"); otherwise unchanged, so a comparison fails.
std::string mask_date(std::string_view raw);

// Exact answers of the control server, date masked.
std::string expected_answer(int status, std::string_view body, bool closes = false);
std::string relay_request(std::string_view host, bool close = false);
std::string relay_granted_body(int port);
inline const std::string kGetRoot = "GET / HTTP/1.1\r\nhost: 127.0.0.1:45510\r\n\r\n";
inline const std::string kRootBody = "Orvane helper";
// Bytes as printable text for a failure message: \r, \n and other control bytes escaped, cut
// after `limit` bytes.
std::string escape(std::string_view bytes, std::size_t limit = 160);

// The port of a masked answer that is exactly a granted relay; 0 otherwise.
int granted_port(const HttpResponse& response);

}  // namespace orvane::stress
