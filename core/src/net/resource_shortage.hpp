// is_resource_shortage: whether a socket call failed for want of something the whole process
// shares (descriptors, kernel memory, reactor watches) rather than for a reason of its own. Such
// a shortage passes as connections close; until then every socket call would fail the same way.
#pragma once

#include <cerrno>

namespace orvane {

inline bool is_resource_shortage(int errno_value) {
  switch (errno_value) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // epoll_ctl when the user's epoll watch limit is reached.
    case ENOSPC:
      return true;
    default:
      return false;
  }
}

}  // namespace orvane
