// ShutdownCoordinator: the process's one-way shutdown latch. Trigger once, any number of waiters.
//
// A ShutdownCoordinator is a handle: copies share one state, which lives as long as any handle or
// wait refers to it. Handles and waits may be used from any thread; every operation on the state
// is serialized under one lock. A trigger wakes each registered waiter exactly once, and a wake-up
// only schedules the waiter (it never runs it inline), so the trigger cannot re-enter the state.
//
// ShutdownWait is one wait. It is armed at most once, with an asynchronous operation (see
// shutdown/shutdown_wait_op.hpp for the Asio form). A wait made after the trigger completes at
// once; a wait discarded or cancelled before it completes withdraws its registration, so waits made
// and dropped once per accept pass leave nothing behind.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace orvane {

namespace detail {

// A registered waiter: an intrusive list node whose wake() schedules its completion. The node is
// owned by its ShutdownWait for the wait's whole life; the list only links it.
class ShutdownWaiter {
 public:
  virtual ~ShutdownWaiter() = default;
  virtual void wake() = 0;

 private:
  friend class ShutdownState;
  ShutdownWaiter* prev_ = nullptr;
  ShutdownWaiter* next_ = nullptr;
  bool listed_ = false;
};

class ShutdownState;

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
  // Number of waits currently registered (for tests: withdrawn waits must not linger).
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownWait {
 public:
  explicit ShutdownWait(std::shared_ptr<detail::ShutdownState> state);
  ShutdownWait(const ShutdownWait&) = delete;
  ShutdownWait& operator=(const ShutdownWait&) = delete;
  ~ShutdownWait();

  // Takes `waiter` over and registers it unless the coordinator is already triggered (then returns
  // false and the caller completes at once). A wait is armed at most once: arming it again while
  // its earlier waiter is still registered is a programming fault (asserted; without assertions
  // the earlier waiter is withdrawn first, so the list never links a freed node).
  bool arm(std::unique_ptr<detail::ShutdownWaiter> waiter);
  // Unregisters the armed waiter if the trigger has not woken it yet; true when it did, in which
  // case the caller completes it instead.
  bool withdraw();
  detail::ShutdownWaiter* waiter() const { return waiter_.get(); }

  const std::shared_ptr<detail::ShutdownState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::ShutdownState> state_;
  std::unique_ptr<detail::ShutdownWaiter> waiter_;
};

namespace detail {

class ShutdownState {
 public:
  ShutdownState() = default;
  ShutdownState(const ShutdownState&) = delete;

  ShutdownCoordinator::TriggerResult trigger();
  bool is_triggered() const;
  std::size_t waiter_count() const;
  bool add(ShutdownWaiter* waiter);
  // True when `waiter` was still listed and is now the caller's.
  bool remove(ShutdownWaiter* waiter);

 private:
  mutable std::mutex lock_;
  bool triggered_ = false;
  ShutdownWaiter* head_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace detail
}  // namespace orvane
