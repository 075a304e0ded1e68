// shutdown_first: waits for `operation` (a deferred Asio wait completing with a std::error_code:
// the listener's, a timer's) or for the coordinator's trigger, whichever comes first; true when
// the trigger came first. The losing wait is cancelled (see runtime/first_of.hpp), so nothing is
// left registered with the coordinator, the reactor or the timer. The accept loop and the idle
// exit race the trigger this way.
//
// The shutdown wait completes on the awaiting coroutine's executor: inside a parallel group its
// handler has no executor of its own, and Asio's default (the system executor) would carry the
// wait that loses each race to a thread of its own pool and back, two thread hand-offs per race.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/this_coro.hpp>
#include <utility>

#include "asio_compat.hpp"
#include "orvane_helper/shutdown_coordinator.hpp"
#include "runtime/first_of.hpp"
#include "shutdown/shutdown_wait_op.hpp"

namespace orvane {

template <typename Operation>
asio::awaitable<bool> shutdown_first(const ShutdownCoordinator& coordinator, Operation operation) {
  auto executor = co_await asio::this_coro::executor;
  ShutdownWait wait = coordinator.wait_triggered();
  FirstDone done = co_await first_of(
      async_wait_shutdown(wait, asio::bind_executor(executor, asio_compat::deferred)),
      std::move(operation));
  co_return done.index == 0 && !done.ec;
}

}  // namespace orvane
