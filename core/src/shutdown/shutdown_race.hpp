// shutdown_first: waits until the listener is ready to accept, or the timer has expired, or the
// coordinator is triggered, whichever comes first; true when the trigger came first. The losing
// wait is cancelled (see runtime/first_of.hpp), so nothing is left registered with the
// coordinator, the reactor or the timer. The accept loop and the idle exit race the trigger this
// way.
//
// shutdown_wait_on: a shutdown wait for such a race, completing on `executor`. Inside a parallel
// group its handler has no executor of its own, and Asio's default (the system executor) would
// carry the wait that loses each race to a thread of its own pool and back: two thread hand-offs
// per race.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "asio_compat.hpp"
#include "shutdown/shutdown_coordinator.hpp"
#include "shutdown/shutdown_wait_op.hpp"

namespace orvane {

template <typename Executor>
auto shutdown_wait_on(const Executor& executor, ShutdownWait& wait) {
  return async_wait_shutdown(wait, asio::bind_executor(executor, asio_compat::deferred));
}

asio::awaitable<bool> shutdown_first(const ShutdownCoordinator& coordinator,
                                     asio::ip::tcp::acceptor& listener);
asio::awaitable<bool> shutdown_first(const ShutdownCoordinator& coordinator,
                                     asio::steady_timer& timer);

}  // namespace orvane
