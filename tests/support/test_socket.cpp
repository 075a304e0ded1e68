#include "test_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is readable or the deadline passes; true when readable.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TestSocket::~TestSocket() { close(); }

TestSocket TestSocket::connect(std::string_view address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TestSocket();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(address).c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return TestSocket();
  }
  return TestSocket(fd);
}

bool TestSocket::send_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TestSocket::read_exact(std::size_t total, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  char buffer[65536];
  while (out.size() < total && wait_readable(fd_, deadline)) {
    ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, total - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string TestSocket::read_until_close(std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  char buffer[65536];
  if (closed) *closed = false;
  while (wait_readable(fd_, deadline)) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string TestSocket::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  char buffer[4096];
  while (out.find(marker) == std::string::npos && wait_readable(fd_, deadline)) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool TestSocket::stays_silent(std::chrono::milliseconds quiet) {
  return !wait_readable(fd_, Clock::now() + quiet);
}

void TestSocket::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void TestSocket::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void TestSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<TestListener> TestListener::listen(std::string_view address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(address).c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return TestListener(fd, ntohs(sa.sin_port));
}

TestListener::~TestListener() {
  if (fd_ >= 0) ::close(fd_);
}

TestSocket TestListener::accept(std::chrono::milliseconds timeout) {
  if (!wait_readable(fd_, Clock::now() + timeout)) return TestSocket();
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return TestSocket(fd);
}

std::string mask_date(std::string response) {
  static const std::regex date(
      "date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(response, date, "date: <DATE>\r\n");
}

}  // namespace orvane::test
