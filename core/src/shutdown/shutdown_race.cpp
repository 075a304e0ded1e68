#include "shutdown/shutdown_race.hpp"

#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane {

asio::awaitable<bool> timer_or_shutdown(const ShutdownCoordinator& coordinator,
                                        asio::steady_timer& timer) {
  ShutdownWait wait = coordinator.wait_triggered();
  auto [order, wait_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(shutdown_wait_on(timer.get_executor(), wait),
                                                       timer.async_wait(asio_compat::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  co_return order[0] == 0 && !wait_ec;
}

}  // namespace orvane
