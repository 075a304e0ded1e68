// Loopback sockets for every test layer and the stress suite: owned descriptors, non-blocking
// connects and listeners of either family, and reads and writes whose every wait is bounded by a
// deadline, so a broken helper fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane_helper/owned_fd.hpp"

namespace orvane::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The helper's fixed addresses.
inline constexpr std::uint16_t kControlPort = 45510;
inline constexpr std::uint16_t kFirstRelayPort = 8000;
inline constexpr std::uint16_t kRelayPortsEnd = 9000;  // exclusive
inline constexpr std::uint16_t kTargetPort = 8083;

// An owned descriptor, closed at destruction: the helper's own type.
using Fd = OwnedFd;

// Closes `fd` with an RST (SO_LINGER 0) instead of an orderly shutdown.
void close_with_reset(Fd& fd);

double seconds_since(Clock::time_point start);
double millis_between(Clock::time_point from, Clock::time_point to);

// Raises this process's open-files limit to its hard limit; the new soft limit.
unsigned long raise_open_files_limit();

// Addresses are IPv4 dotted text or IPv6 text (any text with a ':').
//
// Non-blocking connect, waited for until `deadline`; invalid on failure (errno kept in `error`
// when given: ETIMEDOUT when the deadline passed first).
Fd connect_tcp(std::string_view address, std::uint16_t port, Clock::time_point deadline,
               int* error = nullptr);
// Starts a non-blocking connect and returns at once (the handshake may still be in progress).
Fd connect_start(std::string_view address, std::uint16_t port, int* error = nullptr);
// A non-blocking listener with SO_REUSEADDR (port 0 picks one); invalid when the address is taken.
Fd listen_tcp(std::string_view address, std::uint16_t port, int backlog = 128);
// The local port of a bound socket; 0 when unknown.
std::uint16_t local_port(int fd);
// Accepts one connection (non-blocking) within the deadline; invalid when none came.
Fd accept_within(int listener, Clock::time_point deadline);
// True when 127.0.0.1:port could be bound now the way the helper binds it (SO_REUSEADDR):
// nobody listens on it.
bool port_bindable(std::uint16_t port);

// Waits for `events` on fd; >0 ready (revents), 0 deadline passed, <0 poll failed.
int wait_fd(int fd, short events, Clock::time_point deadline);
bool send_all(int fd, std::string_view data, Clock::time_point deadline);
// Reads until `size` bytes have come (or end of stream, an error, the deadline); what came.
std::string read_exact(int fd, std::size_t size, Clock::time_point deadline);
// Reads what arrives until the peer closes, an error, `quiet` without bytes, or the deadline;
// appends to out (at most `limit` bytes kept). True when the peer closed or reset the stream.
bool read_until_quiet(int fd, std::string& out, std::chrono::milliseconds quiet,
                      Clock::time_point deadline, std::size_t limit = 1 << 20);

// A GET "/" the helper answers with its root text.
inline const std::string kGetRoot = "GET / HTTP/1.1\r\nhost: 127.0.0.1:45510\r\n\r\n";
// The fields every answer of the control server carries first, in this order.
inline const std::string kCorsFields =
    "access-control-allow-origin: *\r\n"
    "access-control-allow-headers: Content-Type\r\n"
    "access-control-allow-methods: GET, POST, OPTIONS\r\n"
    "access-control-allow-private-network: true\r\n";
// A POST "/wsproxy" with `body` as it is (content-length from it), content type JSON, and
// "connection: close" when `close`.
std::string relay_request_with_body(std::string_view body, bool close = false);
// The same with the body {"host": "<host_json>"}, `host_json` being the text of a JSON string
// (escapes already written).
std::string relay_request(std::string_view host_json, bool close = false);

// The answer with its date value replaced by "<DATE>", when the date has the right form
// ("Sun, 06 Nov 1994 08:49:37 GMT"); otherwise unchanged, so a comparison fails. Every date
// field of a run of answers is masked.
std::string mask_date(std::string_view raw);
// The length of a control server answer whose date-masked form is `masked`.
std::size_t unmasked_size(std::string_view masked);

}  // namespace orvane::test
