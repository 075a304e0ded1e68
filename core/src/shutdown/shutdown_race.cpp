/*
 * Races a shutdown wait against one Asio operation on a listener or a timer by giving both to
 * first_of and reading the completion order it returns.
 */
#include "shutdown/shutdown_race.hpp"

#include "runtime/first_of.hpp"

namespace orvane {

asio::awaitable<bool> shutdown_first(const ShutdownCoordinator& coordinator,
                                     asio::ip::tcp::acceptor& listener) {
  // Lives in this coroutine's frame because the operation refers to it until the race is over.
  ShutdownWait wait = coordinator.wait_triggered();
  auto [order, wait_ec, ready_ec] = co_await first_of(
      shutdown_wait_on(listener.get_executor(), wait),
      listener.async_wait(asio::ip::tcp::acceptor::wait_read, asio_compat::deferred));
  (void)ready_ec;  // a broken listener shows in the next accept
  // Index 0 is the shutdown wait; if it finished first but was aborted, wait_ec is set and the
  // result is false.
  co_return order[0] == 0 && !wait_ec;
}

asio::awaitable<bool> shutdown_first(const ShutdownCoordinator& coordinator,
                                     asio::steady_timer& timer) {
  ShutdownWait wait = coordinator.wait_triggered();
  auto [order, wait_ec, timer_ec] = co_await first_of(shutdown_wait_on(timer.get_executor(), wait),
                                                      timer.async_wait(asio_compat::deferred));
  (void)timer_ec;
  co_return order[0] == 0 && !wait_ec;
}

}  // namespace orvane
