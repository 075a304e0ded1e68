/*
 * A one-way latch with an intrusive doubly linked list of waiters, all guarded by one mutex in
 * state that copies of the coordinator share. Whoever clears a waiter's listed_ flag, the trigger
 * or a remove, alone gets to complete it.
 */
#include "shutdown/shutdown_coordinator.hpp"

#include <mutex>
#include <utility>

namespace orvane {

struct ShutdownCoordinator::State {
  std::mutex lock;
  bool triggered = false;
  Waiter* head = nullptr;
  std::size_t count = 0;
};

ShutdownCoordinator::ShutdownCoordinator() : state_(std::make_shared<State>()) {}

ShutdownCoordinator::TriggerResult ShutdownCoordinator::trigger() {
  Waiter* woken = nullptr;
  {
    std::lock_guard guard(state_->lock);
    if (state_->triggered) return TriggerResult::already_triggered;
    state_->triggered = true;
    woken = std::exchange(state_->head, nullptr);
    state_->count = 0;
    // The next_ links stay intact for the walk below. With the flag cleared, a remove that comes
    // during that walk returns false and leaves the links alone.
    for (Waiter* w = woken; w != nullptr; w = w->next_) w->listed_ = false;
  }
  // Outside the lock: a woken waiter may go as soon as it is woken.
  while (woken != nullptr) {
    // Read before wake(), which may free the waiter.
    Waiter* next = woken->next_;
    woken->wake();
    woken = next;
  }
  return TriggerResult::triggered;
}

bool ShutdownCoordinator::is_triggered() const {
  std::lock_guard guard(state_->lock);
  return state_->triggered;
}

bool ShutdownCoordinator::add(Waiter& waiter) const {
  std::lock_guard guard(state_->lock);
  if (state_->triggered) return false;
  waiter.prev_ = nullptr;
  waiter.next_ = state_->head;
  if (state_->head != nullptr) state_->head->prev_ = &waiter;
  state_->head = &waiter;
  waiter.listed_ = true;
  ++state_->count;
  return true;
}

// Unlinks in constant time, without a search; false also for a waiter that was never linked.
bool ShutdownCoordinator::remove(Waiter& waiter) const {
  std::lock_guard guard(state_->lock);
  if (!waiter.listed_) return false;
  if (waiter.prev_ != nullptr) waiter.prev_->next_ = waiter.next_;
  if (waiter.next_ != nullptr) waiter.next_->prev_ = waiter.prev_;
  if (state_->head == &waiter) state_->head = waiter.next_;
  waiter.listed_ = false;
  --state_->count;
  return true;
}

std::size_t ShutdownCoordinator::waiter_count() const {
  std::lock_guard guard(state_->lock);
  return state_->count;
}

}  // namespace orvane
