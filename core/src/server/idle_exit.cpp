#include "server/idle_exit.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>

#include "console/lines.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/spawn_task.hpp"
#include "relay/relay_service.hpp"
#include "shutdown/shutdown_race.hpp"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> idle_exit(ShutdownCoordinator coordinator, ActivityCount connections,
                                const RelayService& relays, std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Clock::time_point started = Clock::now();
  for (;;) {
    // Connections first: with none open, no relay can start, so the relay count read next only
    // falls.
    const Activity open = connections.snapshot();
    const Activity relaying = relays.activity();
    const Clock::time_point now = Clock::now();
    // While busy, looked at again within a second: the end of the last connection or relay wakes
    // nothing, and the idle time must count from it, not from the last look.
    Clock::time_point due =
        now + std::min<std::chrono::milliseconds>(after, std::chrono::seconds(1));
    if (open.live == 0 && relaying.live == 0) {
      due = std::max({started, open.last_end, relaying.last_end}) + after;
      if (now >= due) {
        if (coordinator.is_triggered()) co_return;
        console::out_line(console::lines::idle_stop());
        coordinator.trigger();
        co_return;
      }
    }
    timer.expires_at(due);
    if (co_await shutdown_first(coordinator, timer)) co_return;
  }
}

}  // namespace

void start_idle_exit(const asio::any_io_executor& executor, ShutdownCoordinator coordinator,
                     ActivityCount connections, const RelayService& relays,
                     std::chrono::milliseconds after) {
  spawn_task(executor, TaskName{TaskKind::idle_exit},
             idle_exit(std::move(coordinator), std::move(connections), relays, after));
}

}  // namespace orvane
