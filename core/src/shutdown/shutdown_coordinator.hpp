// ShutdownCoordinator: the process's one-way shutdown latch. Triggered once, from any thread;
// waited on by any number of tasks (async_wait_shutdown, shutdown/shutdown_race.hpp).
//
// Copies are handles on one latch. A wait is a Waiter linked into the latch's list under its one
// lock, so registering allocates nothing. A trigger unlinks every waiter under the lock and wakes
// each after releasing it, and a wake-up only schedules its completion, so a trigger never runs a
// waiter's code inside the latch. A waiter withdrawn (a wait cancelled) leaves nothing behind.
#pragma once

#include <cstddef>
#include <memory>

namespace orvane {

class ShutdownCoordinator {
 public:
  enum class TriggerResult { triggered, already_triggered };

  class Waiter {
   public:
    // Called once, on the triggering thread, after the waiter has been unlinked.
    virtual void wake() = 0;

   protected:
    virtual ~Waiter() = default;

   private:
    friend class ShutdownCoordinator;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    bool listed_ = false;
  };

  ShutdownCoordinator();

  // Sets the latch once and wakes every linked waiter; a second call changes nothing.
  TriggerResult trigger();
  bool is_triggered() const;

  // Links `waiter` until it is woken or removed; false, linking nothing, once triggered.
  bool add(Waiter& waiter) const;
  // Unlinks `waiter` unless a trigger has taken it: true when it was still linked.
  bool remove(Waiter& waiter) const;
  // Waiters linked now (tests: withdrawn waits must not linger).
  std::size_t waiter_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane
