#include "orvane_helper/serve.hpp"

#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "asio_compat.hpp"
#include "net/listener.hpp"
#include "net/passed_listener.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/runtime.hpp"
#include "server/accept_errors.hpp"
#include "server/connection.hpp"
#include "server/idle_exit.hpp"
#include "shutdown/shutdown_race.hpp"

namespace orvane {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

}  // namespace

asio::awaitable<std::optional<Error>> serve(ShutdownCoordinator coordinator, Runtime& runtime,
                                            RelayService& relays, ServeOptions options) {
  // The address is fixed text in the program; a failure to read it ends serve like any other.
  std::error_code address_ec;
  auto address = asio::ip::make_address_v4(options.address, address_ec);
  if (address_ec) co_return Error::from(address_ec);
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (auto failure = options.passed_listener >= 0
                         ? adopt_listener(acceptor, options.passed_listener)
                         : open_listener(acceptor, address, options.port)) {
    co_return failure;
  }

  std::error_code ignored;
  tcp::endpoint bound = acceptor.local_endpoint(ignored);
  // Fixed text (see console.hpp): scripts wait for this line to know the helper is ready.
  console::out_line("Orvane helper listening on http://" + options.address + ":" +
                    std::to_string(bound.port()));
  if (options.on_listening) options.on_listening(bound.port());
  ActivityCount connections;
  if (options.idle_exit) {
    start_idle_exit(acceptor.get_executor(), coordinator, connections, relays, *options.idle_exit);
  }

  // Made before any descriptor can run out: the timer's service is set up on first use.
  asio::steady_timer pause_timer(acceptor.get_executor());
  std::optional<Error> result;
  std::chrono::milliseconds pause = kFirstPause;
  ShortageEpisode shortage;

  // Connections are taken with accept4 until none is waiting, and only then is the listener
  // waited on (racing the shutdown trigger): a burst costs no reactor round trip per connection.
  for (bool accepting = true; accepting;) {
    if (coordinator.is_triggered()) break;
    int failure = 0;  // errno of the accept, or of making its socket
    if (Result<int> fd = accept_connection(acceptor)) {
      auto socket = adopt_connection(runtime.next_worker().get_executor(), *fd);
      if (socket) {
        pause = kFirstPause;
        start_connection(std::move(*socket), relays,
                         options.idle_exit ? connections.begin() : ActivityCount::Token());
        continue;
      }
      // A failure of Asio's own (no errno value) concerns this connection alone.
      if (!socket.error().is_system()) continue;
      failure = socket.error().code();
    } else if (failure = fd.error().code(); failure == EAGAIN || failure == EWOULDBLOCK) {
      ShutdownWait wait = coordinator.wait_triggered();
      auto [order, wait_ec, ready_ec] =
          co_await asio::experimental::make_parallel_group(
              shutdown_wait_on(acceptor.get_executor(), wait),
              acceptor.async_wait(tcp::acceptor::wait_read, asio_compat::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)ready_ec;  // a broken listener shows in the next accept
      if (order[0] == 0 && !wait_ec) break;
      continue;
    }
    switch (classify_accept_error(failure)) {
      case AcceptFailure::one_connection:
        break;
      case AcceptFailure::exhaustion:
        if (shortage.begins_at(ShortageEpisode::Clock::now())) {
          // Fixed text (see console.hpp).
          console::err_line("Error accepting connection: " + Error::system(failure).text());
        }
        pause_timer.expires_after(pause);
        accepting = !co_await timer_or_shutdown(coordinator, pause_timer);
        pause = std::min(pause * 2, kLongestPause);
        break;
      case AcceptFailure::fatal:
        result = Error::system(failure);
        accepting = false;
        break;
    }
  }
  if (!result && options.on_stopping) options.on_stopping();
  acceptor.close(ignored);
  // A failed listener ends serve without a trigger: this one ends the idle exit's wait, which
  // would otherwise hold up the process's exit for up to its idle time.
  coordinator.trigger();
  co_return result;
}

}  // namespace orvane
