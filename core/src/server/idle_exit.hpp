// start_idle_exit: ends the control server once it has had nothing to do for `after`: no control
// connection open and no relay pending or live for that whole stretch. It then prints the idle
// line and triggers the coordinator, so the accept loop stops accepting at its next step and
// serve returns success; connections that arrive from then on stay in the listener's backlog for
// whoever holds the socket next.
//
// It runs on `executor`, which must be the accept loop's: a connection is counted when it is
// accepted, on that same thread, so once the check finds nothing live, nothing can start before
// the loop sees the trigger. The task ends by itself when the coordinator is triggered otherwise,
// which serve does whenever it returns. `connections` is a handle that shares the accept loop's
// count; `relays` must outlive the task (the process's relay service does).
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>

#include "runtime/activity_count.hpp"
#include "shutdown/shutdown_coordinator.hpp"

namespace orvane {

class RelayService;

void start_idle_exit(const asio::any_io_executor& executor, ShutdownCoordinator coordinator,
                     ActivityCount connections, const RelayService& relays,
                     std::chrono::milliseconds after);

}  // namespace orvane
