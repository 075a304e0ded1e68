#include "server/idle_exit.hpp"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "asio_compat.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/relay_service.hpp"
#include "shutdown/shutdown_wait_op.hpp"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

// True when the coordinator was triggered before `due`.
asio::awaitable<bool> wait_until_unless_shutdown(ShutdownCoordinator& coordinator,
                                                 asio::steady_timer& timer, Clock::time_point due) {
  timer.expires_at(due);
  ShutdownWait wait = coordinator.wait_triggered();
  auto [order, wait_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          async_wait_shutdown(wait,
                              asio::bind_executor(timer.get_executor(), asio_compat::deferred)),
          timer.async_wait(asio_compat::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  co_return order[0] == 0 && !wait_ec;
}

asio::awaitable<void> idle_exit(ShutdownCoordinator coordinator, const ActivityCount& connections,
                                const RelayService& relays, std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Clock::time_point started = Clock::now();
  for (;;) {
    // Connections first: with none open, no relay can start, so the relay count read next only
    // falls.
    const ActivitySnapshot open = connections.snapshot();
    const RelayActivity relaying = relays.activity();
    const Clock::time_point now = Clock::now();
    // While busy, looked at again within a second: the end of the last connection or relay wakes
    // nothing, and the idle time must count from it, not from the last look.
    Clock::time_point due =
        now + std::min<std::chrono::milliseconds>(after, std::chrono::seconds(1));
    if (open.live == 0 && relaying.live == 0) {
      due = std::max({started, open.last_end, relaying.last_end}) + after;
      if (now >= due) {
        if (coordinator.is_triggered()) co_return;
        // Fixed text (see console.hpp).
        console::out_line("No requests for a while, stopping Orvane helper until the next request");
        coordinator.trigger();
        co_return;
      }
    }
    if (co_await wait_until_unless_shutdown(coordinator, timer, due)) co_return;
  }
}

}  // namespace

void start_idle_exit(const asio::any_io_executor& executor, ShutdownCoordinator coordinator,
                     const ActivityCount& connections, const RelayService& relays,
                     std::chrono::milliseconds after) {
  asio::co_spawn(executor, idle_exit(std::move(coordinator), connections, relays, after),
                 asio::detached);
}

}  // namespace orvane
