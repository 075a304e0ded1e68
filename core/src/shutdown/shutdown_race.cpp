#include "shutdown/shutdown_race.hpp"

#include <poll.h>

#include <asio/bind_executor.hpp>
#include <random>

#include "asio_compat.hpp"
#include "runtime/first_of.hpp"

namespace orvane {
namespace {

// A wait for a race, completing on `executor`. Inside a parallel group its handler has no executor
// of its own, and Asio's default (the system executor) would carry the wait that loses each race to
// a thread of its own pool and back: two thread hand-offs per race.
template <typename Executor>
auto shutdown_wait_on(const Executor& executor, const ShutdownCoordinator& coordinator) {
  return async_wait_shutdown(coordinator, asio::bind_executor(executor, asio_compat::deferred));
}

// Whether the trigger decides a race that `coordinator` may have lost. Untriggered, the other
// operand woke the race (or failed: a broken listener shows in the next accept). Triggered, the
// two are examined in a drawn order, the other only when the draw puts it first.
template <typename OtherReady>
bool trigger_decides(const ShutdownCoordinator& coordinator, OtherReady other_ready) {
  if (!coordinator.is_triggered()) return false;
  // Per thread: each race runs on its loop's one thread.
  thread_local std::minstd_rand draws{std::random_device{}()};
  const bool trigger_examined_first = std::bernoulli_distribution(0.5)(draws);
  return trigger_examined_first || !other_ready();
}

}  // namespace

asio::awaitable<bool> shutdown_first(const ShutdownCoordinator& coordinator,
                                     asio::ip::tcp::acceptor& listener) {
  co_await first_of(shutdown_wait_on(listener.get_executor(), coordinator),
                    listener.async_wait(asio::ip::tcp::acceptor::wait_read, asio_compat::deferred));
  co_return trigger_decides(coordinator, [&listener] {
    pollfd waiting{listener.native_handle(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0;
  });
}

asio::awaitable<bool> shutdown_first(const ShutdownCoordinator& coordinator,
                                     asio::steady_timer& timer) {
  co_await first_of(shutdown_wait_on(timer.get_executor(), coordinator),
                    timer.async_wait(asio_compat::deferred));
  co_return trigger_decides(
      coordinator, [&timer] { return timer.expiry() <= asio::steady_timer::clock_type::now(); });
}

}  // namespace orvane
