#include "orvane_helper/shutdown_coordinator.hpp"

#include <cassert>

namespace orvane {
namespace detail {

ShutdownCoordinator::TriggerResult ShutdownState::trigger() {
  ShutdownWaiter* woken = nullptr;
  {
    std::lock_guard guard(lock_);
    if (triggered_) return ShutdownCoordinator::TriggerResult::already_triggered;
    triggered_ = true;
    woken = head_;
    for (ShutdownWaiter* w = head_; w != nullptr; w = w->next_) w->listed_ = false;
    head_ = nullptr;
    count_ = 0;
  }
  // Woken outside the lock: wake() schedules the waiter and may free it.
  while (woken != nullptr) {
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

ShutdownCoordinator::ShutdownCoordinator() : state_(std::make_shared<detail::ShutdownState>()) {}

ShutdownCoordinator::TriggerResult ShutdownCoordinator::trigger() { return state_->trigger(); }

ShutdownWait ShutdownCoordinator::wait_triggered() const { return ShutdownWait(state_); }

bool ShutdownCoordinator::is_triggered() const { return state_->is_triggered(); }

std::size_t ShutdownCoordinator::waiter_count() const { return state_->waiter_count(); }

ShutdownWait::ShutdownWait(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}

ShutdownWait::~ShutdownWait() {
  // Dropped while still registered (its task torn down without cancellation): unlink the node so
  // the state keeps nothing of this wait.
  withdraw();
}

bool ShutdownWait::arm(std::unique_ptr<detail::ShutdownWaiter> waiter) {
  [[maybe_unused]] const bool replaced_a_listed_waiter = withdraw();
  assert(!replaced_a_listed_waiter && "a ShutdownWait is armed at most once");
  waiter_ = std::move(waiter);
  return state_->add(waiter_.get());
}

bool ShutdownWait::withdraw() { return waiter_ && state_->remove(waiter_.get()); }

}  // namespace orvane
