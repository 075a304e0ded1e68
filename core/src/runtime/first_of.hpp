// first_of: the one way this code races two waits. It takes two deferred Asio operations that
// complete with a std::error_code (a socket or listener wait, a timer, a shutdown wait), and
// completes when the first of them does, once the other has been cancelled and has finished, so
// nothing is left registered anywhere: which came first (0 or 1), and the code it completed with.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <system_error>
#include <utility>

namespace orvane {

struct FirstDone {
  std::size_t index;
  std::error_code ec;
};

template <typename First, typename Second>
asio::awaitable<FirstDone> first_of(First first, Second second) {
  auto [order, first_ec, second_ec] =
      co_await asio::experimental::make_parallel_group(std::move(first), std::move(second))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return order[0] == 0 ? FirstDone{0, first_ec} : FirstDone{1, second_ec};
}

}  // namespace orvane
