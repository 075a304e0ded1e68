// Drives one whole control connection with the fuzzer's bytes: the real connection task serves
// one end of a socket pair while this side writes the input (interleaved with reading, so large
// answers cannot deadlock the exchange), half-closes, and reads until the server ends the
// connection. A connection that does not end, or an answer that is not HTTP, is a finding.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "orvane_helper/runtime.hpp"
#include "relay/relay_service.hpp"
#include "server/connection.hpp"
#include "shares/user_shares.hpp"

namespace {

orvane::Runtime& runtime() {
  static std::unique_ptr<orvane::Runtime> instance = [] {
    auto built = orvane::Runtime::build(1);
    if (!built) std::abort();
    return std::move(built).value();
  }();
  return *instance;
}

// Relays of its own: a few high ports, and a deadline so short that a relay nobody connects to
// (the fuzzer never does) ends at once, so no target is ever looked up or connected to.
orvane::UserShares& shares() {
  static orvane::UserShares instance(orvane::ShareLimits{}, orvane::SubordinateIds{}, ::geteuid());
  return instance;
}

orvane::RelayService& relays() {
  static orvane::RelayService instance(
      runtime(), shares(),
      orvane::RelaySettings{.first_port = 47000,
                            .ports_end = 47004,
                            .target_port = 8083,
                            .accept_deadline = std::chrono::milliseconds(1)});
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  {
    asio::ip::tcp::socket server_end(runtime().next_worker());
    std::error_code ec;
    server_end.assign(asio::ip::tcp::v4(), pair[0], ec);
    if (ec) std::abort();
    orvane::start_connection(std::move(server_end), relays(), shares(),
                             orvane::Requester{::getuid(), ::getuid()}, orvane::ShareHold{});
  }

  int client = pair[1];
  std::string answer;
  std::size_t sent = 0;
  bool write_closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[65536];
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) __builtin_trap();  // the connection hangs
    if (sent == size && !write_closed) {
      ::shutdown(client, SHUT_WR);
      write_closed = true;
    }
    pollfd p{client, static_cast<short>(POLLIN | (write_closed ? 0 : POLLOUT)), 0};
    ::poll(&p, 1, 100);
    if (!write_closed && (p.revents & POLLOUT)) {
      ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN)
        sent = size;  // the server closed: stop sending
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0 && answer.size() < (1u << 20)) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(client);
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) __builtin_trap();
  return 0;
}
