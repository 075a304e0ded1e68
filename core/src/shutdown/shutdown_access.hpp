// ShutdownAccess: the library's side of a ShutdownCoordinator and its waits, which their users
// never see: a coordinator's shared state, and arming or withdrawing a wait's waiter (see
// shutdown/shutdown_wait_op.hpp for the Asio operation built on them).
#pragma once

#include <memory>

#include "shutdown/shutdown_coordinator.hpp"
#include "shutdown/shutdown_state.hpp"
#include "shutdown/shutdown_waiter.hpp"

namespace orvane::detail {

struct ShutdownAccess {
  static const std::shared_ptr<ShutdownState>& state(const ShutdownCoordinator& coordinator) {
    return coordinator.state_;
  }

  // Takes `waiter` over and registers it unless the coordinator is already triggered (then returns
  // false and the caller completes at once). A wait is armed at most once: arming it again while
  // its earlier waiter is still registered is a programming fault (asserted; without assertions
  // the earlier waiter is withdrawn first, so the list never links a freed node).
  static bool arm(ShutdownWait& wait, std::unique_ptr<ShutdownWaiter> waiter);
  // Unregisters the armed waiter if the trigger has not woken it yet; true when it did, in which
  // case the caller completes it instead.
  static bool withdraw(ShutdownWait& wait);
};

}  // namespace orvane::detail
