// blocking_pool: the runtime's pool for blocking calls (name lookups). The library's own: a
// program that uses the runtime never submits to it, so the pool stays out of the public header.
#pragma once

#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"

namespace orvane {
namespace detail {

struct RuntimeAccess {
  static BlockingPool& blocking_pool(Runtime& runtime);
};

}  // namespace detail

inline BlockingPool& blocking_pool(Runtime& runtime) {
  return detail::RuntimeAccess::blocking_pool(runtime);
}

}  // namespace orvane
