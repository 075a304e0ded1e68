/*
 * Keeps a one-way flag and a doubly linked list of waiters consistent under one mutex. A node
 * linked by add is unlinked by remove or by trigger, whichever takes the lock first, and listed_
 * tells the later one that the node is no longer its to complete. Once the flag is set, add
 * refuses and its caller completes the wait.
 */
#include "shutdown/shutdown_state.hpp"

#include "shutdown/shutdown_access.hpp"

namespace orvane {
namespace detail {

ShutdownCoordinator::TriggerResult ShutdownState::trigger() {
  ShutdownWaiter* woken = nullptr;
  {
    std::lock_guard guard(lock_);
    if (triggered_) return ShutdownCoordinator::TriggerResult::already_triggered;
    triggered_ = true;
    woken = head_;
    // Cleared while still locked, so that a concurrent remove returns false and leaves next_
    // intact for the walk below.
    for (ShutdownWaiter* w = head_; w != nullptr; w = w->next_) w->listed_ = false;
    head_ = nullptr;
    count_ = 0;
  }
  // Woken outside the lock: wake() schedules the waiter and may free it.
  while (woken != nullptr) {
    // Read before wake(), after which the node may no longer exist.
    ShutdownWaiter* next = woken->next_;
    woken->prev_ = woken->next_ = nullptr;
    woken->wake();
    woken = next;
  }
  return ShutdownCoordinator::TriggerResult::triggered;
}

bool ShutdownState::is_triggered() const {
  std::lock_guard guard(lock_);
  return triggered_;
}

std::size_t ShutdownState::waiter_count() const {
  std::lock_guard guard(lock_);
  return count_;
}

bool ShutdownState::add(ShutdownWaiter* waiter) {
  std::lock_guard guard(lock_);
  if (triggered_) return false;
  waiter->prev_ = nullptr;
  waiter->next_ = head_;
  if (head_ != nullptr) head_->prev_ = waiter;
  head_ = waiter;
  waiter->listed_ = true;
  ++count_;
  return true;
}

bool ShutdownState::remove(ShutdownWaiter* waiter) {
  std::lock_guard guard(lock_);
  if (!waiter->listed_) return false;
  if (waiter->prev_ != nullptr) waiter->prev_->next_ = waiter->next_;
  if (waiter->next_ != nullptr) waiter->next_->prev_ = waiter->prev_;
  if (head_ == waiter) head_ = waiter->next_;
  waiter->prev_ = waiter->next_ = nullptr;
  waiter->listed_ = false;
  --count_;
  return true;
}

}  // namespace detail

std::size_t waiter_count(const ShutdownCoordinator& coordinator) {
  return detail::ShutdownAccess::state(coordinator)->waiter_count();
}

}  // namespace orvane
