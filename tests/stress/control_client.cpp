#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvane::stress {
namespace {

sockaddr_in make_address(std::string_view address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  char text[32] = {};
  address.copy(text, std::min(address.size(), sizeof text - 1));
  ::inet_pton(AF_INET, text, &sa.sin_addr);
  return sa;
}

int millis_left(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Start of a response head that is complete in `text`: its length including the blank line.
std::size_t head_length(const std::string& text) {
  auto end = text.find("\r\n\r\n");
  return end == std::string::npos ? 0 : end + 4;
}

// The value of a lower-case field of the head; empty when absent.
std::string_view field_value(std::string_view head, std::string_view name) {
  std::string key = "\r\n" + std::string(name) + ": ";
  auto at = head.find(key);
  if (at == std::string_view::npos) return {};
  auto start = at + key.size();
  auto end = head.find("\r\n", start);
  return head.substr(start, end - start);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Fd::reset_hard() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  reset();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double millis_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

unsigned long raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

Fd connect_start(std::string_view address, std::uint16_t port, int* error) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    if (error) *error = errno;
    return Fd();
  }
  sockaddr_in sa = make_address(address, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
      errno != EINPROGRESS) {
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
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = make_address(address, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return Fd();
  }
  return fd;
}

bool port_bindable(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = make_address("127.0.0.1", port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

int wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, millis_left(deadline));
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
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
  char buffer[16384];
  while (out.size() < size) {
    if (wait_fd(fd, POLLIN, deadline) <= 0) break;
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
  char buffer[16384];
  for (;;) {
    auto until = std::min(deadline, Clock::now() + quiet);
    int ready = wait_fd(fd, POLLIN, until);
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;  // reset: the peer is gone
    }
    if (out.size() < limit)
      out.append(buffer, std::min(static_cast<std::size_t>(n), limit - out.size()));
  }
}

bool ControlClient::open(Clock::time_point deadline, std::string* error) {
  close();
  int code = 0;
  fd_ = connect_tcp("127.0.0.1", kControlPort, deadline, &code);
  if (!fd_.valid() && error)
    *error = std::string("connect to the control port: ") + std::strerror(code);
  return fd_.valid();
}

std::optional<HttpResponse> ControlClient::exchange(std::string_view request,
                                                    Clock::time_point deadline,
                                                    std::string* error) {
  auto fail = [&](std::string reason) -> std::optional<HttpResponse> {
    if (error) *error = std::move(reason);
    close();
    return std::nullopt;
  };
  if (!fd_.valid()) return fail("not connected");
  if (!send_all(fd_.get(), request, deadline))
    return fail(std::string("send: ") + std::strerror(errno));

  char buffer[16384];
  HttpResponse response;
  for (;;) {
    std::size_t head = head_length(pending_);
    if (head > 0) {
      std::string_view head_text(pending_.data(), head);
      if (head_text.size() < 12 || head_text.substr(0, 7) != "HTTP/1.") {
        return fail("answer does not start with a status line: " + pending_.substr(0, 60));
      }
      int status = std::atoi(std::string(head_text.substr(9, 3)).c_str());
      if (status >= 100 && status < 200) {  // interim answer: skip it
        pending_.erase(0, head);
        continue;
      }
      std::string length_text(field_value(head_text, "content-length"));
      std::size_t body = length_text.empty() ? 0 : std::stoul(length_text);
      if (pending_.size() >= head + body) {
        response.status = status;
        response.closes = field_value(head_text, "connection") == "close";
        response.raw = pending_.substr(0, head + body);
        pending_.erase(0, head + body);
        if (response.closes) close();
        return response;
      }
    } else if (pending_.size() > 65536) {
      return fail("answer head longer than 64 KiB");
    }
    int ready = wait_fd(fd_.get(), POLLIN, deadline);
    if (ready == 0) return fail("no answer in time");
    if (ready < 0) return fail(std::string("poll: ") + std::strerror(errno));
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n == 0) return fail("connection closed before the answer was complete");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(std::string("recv: ") + std::strerror(errno));
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string mask_date(std::string_view raw) {
  std::string text(raw);
  auto at = text.find("\r\ndate: ");
  if (at == std::string::npos) return text;
  std::size_t start = at + 8;
  if (text.size() < start + 31 || text.compare(start + 29, 2, "\r\n") != 0) return text;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::string_view shape = "AAA, 00 AAA 0000 00:00:00 GMT";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    char c = text[start + i];
    char s = shape[i];
    bool fits = s == 'A' && i < 16 ? (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
                : s == '0'         ? c >= '0' && c <= '9'
                                   : c == s;
    if (!fits) return text;
  }
  text.replace(start, 29, "<DATE>");
  return text;
}

std::string expected_answer(int status, std::string_view body, bool closes) {
  std::string reason = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 404 ? "Not Found"
                       : status == 503 ? "Service Unavailable"
                                       : "";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  text +=
      "access-control-allow-origin: *\r\n"
      "access-control-allow-headers: Content-Type\r\n"
      "access-control-allow-methods: GET, POST, OPTIONS\r\n"
      "access-control-allow-private-network: true\r\n";
  if (closes) text += "connection: close\r\n";
  text += "content-length: " + std::to_string(body.size()) + "\r\ndate: <DATE>\r\n\r\n";
  text += body;
  return text;
}

std::string relay_request(std::string_view host, bool close) {
  std::string body = "{\"host\": \"" + std::string(host) + "\"}";
  std::string text =
      "POST /wsproxy HTTP/1.1\r\nhost: 127.0.0.1:45510\r\ncontent-type: application/json\r\n";
  if (close) text += "connection: close\r\n";
  text += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

std::string relay_granted_body(int port) {
  return "{\"success\": true, \"port\": " + std::to_string(port) + "}";
}

std::string escape(std::string_view bytes, std::size_t limit) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r')
      text += "\\r";
    else if (c == '\n')
      text += "\\n";
    else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    } else
      text += static_cast<char>(c);
  }
  if (bytes.size() > limit) text += "...";
  return text;
}

int granted_port(const HttpResponse& response) {
  if (response.status != 200) return 0;
  static constexpr std::string_view prefix = "{\"success\": true, \"port\": ";
  auto at = response.raw.find(prefix);
  if (at == std::string::npos) return 0;
  int port = std::atoi(response.raw.c_str() + at + prefix.size());
  if (port < kFirstRelayPort || port >= kRelayPortsEnd) return 0;
  if (mask_date(response.raw) != expected_answer(200, relay_granted_body(port), response.closes))
    return 0;
  return port;
}

}  // namespace orvane::stress
