/*
 * Opens TCP sockets for tests, moves bytes over them within a time budget, and builds and
 * normalises the HTTP texts they exchange. make_address turns text and port into the sockaddr that
 * connecting, listening and the port probe share; connect_tcp adds the wait and the verdict to
 * connect_start. Waiting goes through wait_fd, which works from an absolute deadline, so several
 * waits in one call share one budget. mask_date and unmasked_size are a pair: the second computes
 * from a masked text the length it had before masking, so both depend on the same shape and mask
 * constants.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane::test {
namespace {

// A socket address for IPv4 or IPv6 text; length 0 when the text is neither.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The family is set before the text is parsed, so only a non-zero length tells callers that the
// address is usable.
Address make_address(std::string_view address, std::uint16_t port) {
  Address out;
  // inet_pton needs a terminated string and a string_view may have no terminator; copying at most
  // 63 bytes into the zeroed array always leaves one.
  char text[64] = {};
  address.copy(text, std::min(address.size(), sizeof text - 1));
  if (address.find(':') == std::string_view::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) out.length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) out.length = sizeof *v6;
  }
  return out;
}

// Turns a deadline into a poll timeout. A passed deadline gives 0, never a negative number, which
// poll would take as "wait forever"; the cap keeps a far deadline within int. Fractions are cut,
// so 0.9 ms left is 0.
int millis_left(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

void close_with_reset(Fd& fd) {
  if (!fd.valid()) return;
  // Linger on with a zero timeout makes the close drop unsent data and send the RST, so it has to
  // be set before the descriptor is closed.
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fractions are kept: 1500 microseconds give 1.5. Negative when `to` is earlier than `from`.
double millis_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

unsigned long raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges. The limit is read
    // again afterwards, so the result is what is in force even if the change was refused.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

Fd connect_start(std::string_view address, std::uint16_t port, int* error) {
  Address sa = make_address(address, port);
  if (sa.length == 0) {
    if (error) *error = EINVAL;
    return Fd();
  }
  Fd fd(::socket(sa.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    if (error) *error = errno;
    return Fd();
  }
  // EINPROGRESS is the usual answer of a non-blocking connect, not a failure; the outcome comes
  // later, through SO_ERROR.
  if (::connect(fd.get(), sa.get(), sa.length) != 0 && errno != EINPROGRESS) {
    if (error) *error = errno;
    return Fd();
  }
  return fd;
}

Fd connect_tcp(std::string_view address, std::uint16_t port, Clock::time_point deadline,
               int* error) {
  Fd fd = connect_start(address, port, error);
  if (!fd.valid()) return fd;
  int ready = wait_fd(fd.get(), POLLOUT, deadline);
  if (ready <= 0) {
    if (error) *error = ready == 0 ? ETIMEDOUT : errno;
    return Fd();
  }
  // Writable means the handshake has ended, not that it succeeded: a refused connect wakes the
  // poll too, and its reason is found in SO_ERROR.
  int so_error = 0;
  socklen_t length = sizeof so_error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &length);
  if (so_error != 0) {
    if (error) *error = so_error;
    return Fd();
  }
  return fd;
}

Fd listen_tcp(std::string_view address, std::uint16_t port, int backlog) {
  Address sa = make_address(address, port);
  if (sa.length == 0) return Fd();
  Fd fd(::socket(sa.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), sa.get(), sa.length) != 0 || ::listen(fd.get(), backlog) != 0) return Fd();
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // The kernel fills in the port it chose, which is how a caller that bound port 0 learns it.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

// The listener has to be non-blocking: a connection can vanish between the poll and the accept,
// and a blocking accept4 would then wait past the deadline. Such a lost connection, or an
// interrupted call, leads to another wait for the time that remains.
Fd accept_within(int listener, Clock::time_point deadline) {
  for (;;) {
    if (wait_fd(listener, POLLIN, deadline) <= 0) return Fd();
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return Fd();
  }
}

// Binds without listening, and the probe socket closes on return, so the port is free again. The
// answer holds only for that moment.
bool port_bindable(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  Address sa = make_address("127.0.0.1", port);
  return ::bind(fd.get(), sa.get(), sa.length) == 0;
}

// An interrupted poll starts again with the time left computed anew, so signals don't stretch the
// wait. With the deadline already passed it still polls once without blocking, and reports a
// descriptor that is ready. The revents may hold POLLERR or POLLHUP rather than the event asked
// for; the caller's next call on the socket shows which.
int wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, millis_left(deadline));
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Sends first and waits only when the socket buffer is full, so the deadline bounds the waits of a
// non-blocking descriptor. On false, part of the data may already have gone out.
bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; a SIGPIPE would by default
    // end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_fd(fd, POLLOUT, deadline) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string read_exact(int fd, std::size_t size, Clock::time_point deadline) {
  std::string out;
  char buffer[65536];
  while (out.size() < size) {
    if (wait_fd(fd, POLLIN, deadline) <= 0) break;
    // Asks for no more than is still missing, so bytes beyond `size` stay in the socket for the
    // next read.
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool read_until_quiet(int fd, std::string& out, std::chrono::milliseconds quiet,
                      Clock::time_point deadline, std::size_t limit) {
  char buffer[65536];
  for (;;) {
    // The quiet period starts anew before each wait, but never reaches beyond the overall
    // deadline.
    auto until = std::min(deadline, Clock::now() + quiet);
    int ready = wait_fd(fd, POLLIN, until);
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;  // reset: the peer is gone
    }
    // The limit counts what `out` held on entry too. Bytes past it are read and dropped, so that
    // the end of the stream is still noticed.
    if (out.size() < limit)
      out.append(buffer, std::min(static_cast<std::size_t>(n), limit - out.size()));
  }
}

// A date value as the server writes it ("Sun, 06 Nov 1994 08:49:37 GMT"), and what masks it.
constexpr std::string_view kDateShape = "AAA, 00 AAA 0000 00:00:00 GMT";
constexpr std::string_view kDateMask = "<DATE>";

std::string mask_date(std::string_view raw) {
  constexpr std::string_view shape = kDateShape;
  static constexpr std::string_view key = "\r\ndate: ";
  // Built by appending, so that many answers at once cost linear time.
  std::string text;
  text.reserve(raw.size());
  std::size_t copied = 0;
  for (std::size_t at = 0; (at = raw.find(key, at)) != std::string_view::npos;) {
    std::size_t start = at + key.size();
    at = start;
    // The date must be followed directly by CRLF. The length is tested first, so that neither
    // substr nor the loop below reaches past the end of `raw`.
    if (raw.size() < start + shape.size() + 2 || raw.substr(start + shape.size(), 2) != "\r\n") {
      continue;
    }
    bool fits = true;
    for (std::size_t i = 0; i < shape.size() && fits; ++i) {
      char c = raw[start + i];
      char s = shape[i];
      // In the shape, 'A' stands for any letter and '0' for any digit; other characters must match
      // exactly. Only the form counts: "Xyz, 99 Abc 0000 99:99:99 GMT" fits as well.
      fits = s == 'A'   ? (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
             : s == '0' ? c >= '0' && c <= '9'
                        : c == s;
    }
    if (fits) {
      text.append(raw.substr(copied, start - copied));
      text.append(kDateMask);
      // The search goes on at the CRLF that ends the date, since that same CRLF may begin the key
      // of a following date field.
      copied = start + shape.size();
      at = copied;
    }
  }
  text.append(raw.substr(copied));
  return text;
}

std::string relay_request_with_body(std::string_view body, bool close) {
  std::string text =
      "POST /wsproxy HTTP/1.1\r\nhost: 127.0.0.1:45510\r\ncontent-type: application/json\r\n";
  if (close) text += "connection: close\r\n";
  text += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

// `host_json` goes between the quotes unchanged: a single letter a gives {"host": "a"}, sent with
// content-length 13.
std::string relay_request(std::string_view host_json, bool close) {
  return relay_request_with_body("{\"host\": \"" + std::string(host_json) + "\"}", close);
}

// Each mask of 6 characters stands for a date of 29, so it adds 23: a masked text of 100 bytes
// with one date was 123 long. Any "<DATE>" in the text counts, whatever put it there.
std::size_t unmasked_size(std::string_view masked) {
  std::size_t size = masked.size();
  for (std::size_t at = 0; (at = masked.find(kDateMask, at)) != std::string_view::npos; ++at)
    size += kDateShape.size() - kDateMask.size();
  return size;
}

}  // namespace orvane::test
