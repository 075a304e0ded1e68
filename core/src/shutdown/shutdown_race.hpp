// Races against the shutdown trigger, as the accept loop and the idle exit run them.
//
// shutdown_wait_on: a shutdown wait for a parallel group, completing on `executor`. Inside a group
// the handler has no executor of its own, and Asio's default (the system executor) would carry the
// wait that loses each race to a thread of its own pool and back: two thread hand-offs per race.
//
// timer_or_shutdown: waits for a timer the caller has set, or for the trigger, whichever comes
// first; true when the trigger came first. The losing wait is cancelled, so nothing is left
// registered with the coordinator or the timer.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>

#include "asio_compat.hpp"
#include "orvane_helper/shutdown_coordinator.hpp"
#include "shutdown/shutdown_wait_op.hpp"

namespace orvane {

template <typename Executor>
auto shutdown_wait_on(const Executor& executor, ShutdownWait& wait) {
  return async_wait_shutdown(wait, asio::bind_executor(executor, asio_compat::deferred));
}

asio::awaitable<bool> timer_or_shutdown(const ShutdownCoordinator& coordinator,
                                        asio::steady_timer& timer);

}  // namespace orvane
