// first_of: the one way this code races two waits. It takes two deferred Asio operations that
// complete with a std::error_code (a socket or listener wait, a timer, a shutdown wait), and
// completes when the first of them does, once the other has been cancelled and has finished, so
// nothing is left registered anywhere. Awaited, it gives (order, first's code, second's code):
// order[0] is 0 when the first operation came first, 1 when the second did.
//
// It is no coroutine of its own: GCC's optimizer, inlining one awaitable coroutine's frame into
// another, reports a mismatched operator delete for it.
#pragma once

#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace orvane {

template <typename First, typename Second>
auto first_of(First first, Second second) {
  return asio::experimental::make_parallel_group(std::move(first), std::move(second))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace orvane
