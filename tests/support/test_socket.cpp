/*
 * Wraps loopback sockets for tests by turning each relative timeout into one deadline, so retries
 * inside a call do not extend it. On top of TestSocket, request_relay and answers_root each make
 * one exchange with the control server, and wait_until_serving repeats the latter.
 */
#include "test_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <regex>
#include <string>
#include <thread>

namespace orvane::test {

TestSocket TestSocket::connect(std::string_view address, std::uint16_t port,
                               std::chrono::milliseconds timeout) {
  return TestSocket(connect_tcp(address, port, Clock::now() + timeout));
}

bool TestSocket::send_all(std::string_view data, std::chrono::milliseconds timeout) {
  return test::send_all(fd_.get(), data, Clock::now() + timeout);
}

std::string TestSocket::read_exact(std::size_t total, std::chrono::milliseconds timeout) {
  return test::read_exact(fd_.get(), total, Clock::now() + timeout);
}

std::string TestSocket::read_until_close(std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  bool ended = false;
  // A round that returns before the stream has ended leads to another until the deadline; out
  // keeps what the earlier rounds read.
  while (!ended && Clock::now() < deadline) {
    ended = read_until_quiet(fd_.get(), out, timeout, deadline, std::string::npos);
  }
  if (closed) *closed = ended;
  return out;
}

std::string TestSocket::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  char buffer[4096];
  // The search covers all of out, so a marker split between two receives is still found; bytes
  // after it may be returned as well.
  while (out.find(marker) == std::string::npos && wait_fd(fd_.get(), POLLIN, deadline) > 0) {
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool TestSocket::stays_silent(std::chrono::milliseconds quiet) {
  // End of stream also makes the descriptor readable, so a peer that closes counts as not silent.
  return wait_fd(fd_.get(), POLLIN, Clock::now() + quiet) == 0;
}

void TestSocket::shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

std::optional<TestListener> TestListener::listen(std::string_view address, std::uint16_t port,
                                                 int backlog) {
  Fd fd = listen_tcp(address, port, backlog);
  if (!fd.valid()) return std::nullopt;
  // Read back from the socket, because a request for port 0 leaves the choice to the system.
  std::uint16_t bound = local_port(fd.get());
  return TestListener(std::move(fd), bound);
}

TestSocket TestListener::accept(std::chrono::milliseconds timeout) {
  return TestSocket(accept_within(fd_.get(), Clock::now() + timeout));
}

int request_relay(TestSocket& control, std::string_view host_json) {
  if (!control.send_all(relay_request(host_json))) return 0;
  const std::string answer = control.read_until("}", 3000ms);
  std::smatch match;
  // An answer of {"success": true, "port": 40123} gives 40123; another shape gives 0.
  static const std::regex granted("\\{\"success\": true, \"port\": (\\d+)\\}$");
  return std::regex_search(answer, match, granted) ? std::stoi(match[1]) : 0;
}

int request_relay(std::string_view host_json) {
  TestSocket control = TestSocket::connect("127.0.0.1", kControlPort);
  return request_relay(control, host_json);
}

bool answers_root(TestSocket& client, std::chrono::milliseconds timeout) {
  if (!client.valid() || !client.send_all(kGetRoot)) return false;
  // The text must follow the blank line that ends the headers, so the same words inside a header
  // do not count.
  return client.read_until("Orvane helper", timeout).find("\r\n\r\nOrvane helper") !=
         std::string::npos;
}

bool answers_root() {
  TestSocket client = TestSocket::connect("127.0.0.1", kControlPort);
  return answers_root(client);
}

bool wait_until_serving(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (answers_root()) return true;
    // The limit is checked only between attempts: one attempt is made even with a limit of 0, and
    // a slow one can run past it.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
}

}  // namespace orvane::test
