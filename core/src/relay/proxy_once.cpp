#include "relay/proxy_once.hpp"

#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "asio_compat.hpp"
#include "net/listener.hpp"
#include "orvane_helper/console.hpp"
#include "relay/stream_copy.hpp"
#include "relay/target_connect.hpp"

namespace orvane {
namespace {

using asio::ip::tcp;

// Waits for the first client until the deadline. A client that is ready wins over a deadline
// that has passed: the accept is always tried before the clock is looked at.
asio::awaitable<std::optional<tcp::socket>> accept_first_client(
    tcp::acceptor& listener, std::chrono::milliseconds accept_deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, accept_deadline);
  for (;;) {
    int accept_errno = 0;
    int fd = accept_connection(listener, accept_errno);
    if (fd >= 0) {
      std::error_code ec;
      tcp::socket client = adopt_connection(executor, fd, ec);
      if (ec) co_return std::nullopt;
      co_return client;
    }
    if (accept_errno != EAGAIN && accept_errno != EWOULDBLOCK) co_return std::nullopt;
    if (deadline.expiry() <= asio::steady_timer::clock_type::now()) co_return std::nullopt;
    co_await asio::experimental::make_parallel_group(
        listener.async_wait(tcp::acceptor::wait_read, asio_compat::deferred),
        deadline.async_wait(asio_compat::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
}

std::string port_text(std::uint16_t port) { return std::to_string(port); }

}  // namespace

asio::awaitable<void> proxy_once(tcp::acceptor listener, std::string target, BlockingPool& lookups,
                                 std::chrono::milliseconds accept_deadline) {
  std::error_code ec;
  const std::uint16_t relay_port = listener.local_endpoint(ec).port();  // 0 when unreadable
  std::optional<tcp::socket> client = co_await accept_first_client(listener, accept_deadline);
  if (!client) {
    listener.close(ec);
    co_return;
  }
  console::out_line("Client connected on proxy port " + port_text(relay_port));

  // Nothing is read from the client until the target answers: what it sends meanwhile waits in
  // the system's receive buffer.
  tcp::socket upstream(co_await asio::this_coro::executor);
  if (auto failure = co_await connect_target(target, lookups, upstream)) {
    // The target is the peer's text: escaped, so that it cannot forge lines or drive a terminal.
    console::out_line("Failed to reach " + console::escape_unprintable(target) + ": " +
                      failure->text());
    client->close(ec);
    listener.close(ec);
    co_return;
  }

  if (auto failure = co_await copy_bidirectional(*client, upstream)) {
    console::out_line("Proxy on port " + port_text(relay_port) +
                      " ended with error: " + failure->text());
  }
  console::out_line("Client disconnected from proxy port " + port_text(relay_port));
  upstream.close(ec);
  client->close(ec);
  listener.close(ec);
}

}  // namespace orvane
