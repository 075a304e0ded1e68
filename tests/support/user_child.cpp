/*
 * Runs a function in a forked child under another uid and brings its result back as the exit
 * status, and offers loopback helpers that work on the caller's buffers with plain system calls.
 * run_as_user joins start_as_user and wait_for_child; raw_request_relay parses what
 * raw_ask_for_relay fetched over a connection of its own.
 */
#include "user_child.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace orvane::test {

bool can_switch_users() { return ::geteuid() == 0; }

pid_t start_as_user(uid_t uid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  // The parent leaves here with the child's pid, or with -1 when the fork failed; only the child
  // goes on.
  if (pid != 0) return pid;
  const gid_t gid = static_cast<gid_t>(uid);
  // The uid changes last: once root is given up, the process may no longer change its groups.
  // _exit then skips the exit handlers and stdio buffers copied from the test.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    ::_exit(127);
  }
  ::_exit(body());
}

int wait_for_child(pid_t pid, std::chrono::milliseconds timeout) {
  // A failed fork must not reach waitpid, where -1 means any child.
  if (pid < 0) return -1;
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    // A child past its time is killed and then reaped, so no zombie stays behind.
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only the low 8 bits of the result survive an exit: a body that returns 256 reads as 0, and one
  // that returns -1 as 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_as_user(uid_t uid, const std::function<int()>& body) {
  // Without a fork the body's int comes back whole, not cut to 8 bits.
  if (uid == ::getuid()) return body();
  return wait_for_child(start_as_user(uid, body));
}

int raw_connect(const char* address, std::uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &peer.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Bounds the connect, every send and every receive.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool raw_send(int fd, const char* data, std::size_t size) {
  for (std::size_t sent = 0; sent < size;) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the process.
    ssize_t put = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

std::size_t raw_read(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, buffer + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool raw_read_until_closed(int fd, std::size_t& got) {
  char buffer[4096];
  got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // A reset counts as closed; a receive that timed out gives EAGAIN and so false.
    return errno == ECONNRESET;
  }
}

std::size_t raw_ask_for_relay(std::uint16_t control_port, const char* request, std::size_t size,
                              char* answer, std::size_t capacity) {
  int fd = raw_connect("127.0.0.1", control_port);
  if (fd < 0) return 0;
  std::size_t got = 0;
  // Every answer of the control server to this request ends with its JSON body's closing brace.
  if (raw_send(fd, request, size)) {
    // With got at 0 memchr looks at nothing and the loop starts. A full buffer ends it even
    // without a brace, and the answer gets no terminating NUL.
    while (got < capacity && std::memchr(answer, '}', got) == nullptr) {
      ssize_t n = ::recv(fd, answer + got, capacity - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got;
}

std::uint16_t raw_request_relay(std::uint16_t control_port, const char* request, std::size_t size) {
  char answer[2048];
  const std::size_t got = raw_ask_for_relay(control_port, request, size, answer, sizeof answer);
  static constexpr char kGranted[] = "{\"success\": true, \"port\": ";
  // memmem takes lengths, which suits an unterminated buffer; the - 1 leaves out the literal's own
  // NUL.
  const void* found = ::memmem(answer, got, kGranted, sizeof kGranted - 1);
  if (found == nullptr) return 0;
  const char* digit = static_cast<const char*>(found) + sizeof kGranted - 1;
  unsigned port = 0;
  // Stopping once the value passes 65535 keeps it from overflowing however many digits follow:
  // 70000 ends the loop and gives 0.
  for (; digit < answer + got && *digit >= '0' && *digit <= '9' && port <= 65535; ++digit) {
    port = port * 10 + static_cast<unsigned>(*digit - '0');
  }
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace orvane::test
