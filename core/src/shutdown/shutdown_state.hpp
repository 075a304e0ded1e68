// ShutdownState: what the handles of one shutdown coordinator share: the flag and the list of
// registered waiters, under one lock. A trigger unlinks every waiter under the lock and wakes them
// after releasing it, so a wake-up that frees its waiter never runs inside the state.
//
// waiter_count is for tests: withdrawn waits must not linger.
#pragma once

#include <cstddef>
#include <mutex>

#include "shutdown/shutdown_coordinator.hpp"
#include "shutdown/shutdown_waiter.hpp"

namespace orvane {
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

// Number of waits currently registered with `coordinator`'s state.
std::size_t waiter_count(const ShutdownCoordinator& coordinator);

}  // namespace orvane
