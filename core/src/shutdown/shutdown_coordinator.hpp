// ShutdownCoordinator: the process's one-way shutdown latch. Trigger once, any number of waiters.
//
// A ShutdownCoordinator is a handle: copies share one state, which lives as long as any handle or
// wait refers to it. Handles and waits may be used from any thread; every operation on the state
// is serialized under one lock. A trigger wakes each registered waiter exactly once, and a wake-up
// only schedules the waiter (it never runs it inline), so the trigger cannot re-enter the state.
//
// ShutdownWait is one wait, made by wait_triggered and awaited through the library's own
// asynchronous operation; users only hold it. A wait made after the trigger completes at once; a
// wait discarded or cancelled before it completes withdraws its registration, so waits made and
// dropped once per accept pass leave nothing behind.
#pragma once

#include <memory>

namespace orvane {

namespace detail {
class ShutdownState;
class ShutdownWaiter;
struct ShutdownAccess;  // the library's way in: arming, withdrawing, the shared state
}  // namespace detail

class ShutdownWait;

class ShutdownCoordinator {
 public:
  enum class TriggerResult { triggered, already_triggered };

  ShutdownCoordinator();

  // Sets the flag once and wakes every registered waiter; a second call changes nothing.
  TriggerResult trigger();
  ShutdownWait wait_triggered() const;

  bool is_triggered() const;

 private:
  friend struct detail::ShutdownAccess;

  std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownWait {
 public:
  ShutdownWait(const ShutdownWait&) = delete;
  ShutdownWait& operator=(const ShutdownWait&) = delete;
  ~ShutdownWait();

 private:
  friend class ShutdownCoordinator;
  friend struct detail::ShutdownAccess;

  explicit ShutdownWait(std::shared_ptr<detail::ShutdownState> state);

  std::shared_ptr<detail::ShutdownState> state_;
  std::unique_ptr<detail::ShutdownWaiter> waiter_;
};

}  // namespace orvane
