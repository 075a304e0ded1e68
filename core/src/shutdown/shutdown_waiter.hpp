// ShutdownWaiter: a wait registered with a shutdown coordinator's state, as an intrusive list
// node whose wake() schedules its completion. The node is owned by its ShutdownWait for the
// wait's whole life; the state's list only links it, so registering allocates nothing.
#pragma once

namespace orvane::detail {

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

}  // namespace orvane::detail
