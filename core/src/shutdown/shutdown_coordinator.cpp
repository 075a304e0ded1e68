#include "shutdown/shutdown_coordinator.hpp"

#include <cassert>

#include "shutdown/shutdown_access.hpp"
#include "shutdown/shutdown_state.hpp"
#include "shutdown/shutdown_waiter.hpp"

namespace orvane {

ShutdownCoordinator::ShutdownCoordinator() : state_(std::make_shared<detail::ShutdownState>()) {}

ShutdownCoordinator::TriggerResult ShutdownCoordinator::trigger() { return state_->trigger(); }

ShutdownWait ShutdownCoordinator::wait_triggered() const { return ShutdownWait(state_); }

bool ShutdownCoordinator::is_triggered() const { return state_->is_triggered(); }

ShutdownWait::ShutdownWait(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}

ShutdownWait::~ShutdownWait() {
  // Dropped while still registered (its task torn down without cancellation): unlink the node so
  // the state keeps nothing of this wait.
  detail::ShutdownAccess::withdraw(*this);
}

namespace detail {

bool ShutdownAccess::arm(ShutdownWait& wait, std::unique_ptr<ShutdownWaiter> waiter) {
  [[maybe_unused]] const bool replaced_a_listed_waiter = withdraw(wait);
  assert(!replaced_a_listed_waiter && "a ShutdownWait is armed at most once");
  wait.waiter_ = std::move(waiter);
  return wait.state_->add(wait.waiter_.get());
}

bool ShutdownAccess::withdraw(ShutdownWait& wait) {
  return wait.waiter_ && wait.state_->remove(wait.waiter_.get());
}

}  // namespace detail
}  // namespace orvane
