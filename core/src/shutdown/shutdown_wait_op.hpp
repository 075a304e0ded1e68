// async_wait_shutdown: a ShutdownWait as an Asio asynchronous operation, completing with
// std::error_code: success once the coordinator is triggered, operation_aborted when the wait is
// cancelled through its cancellation slot (for example when it loses a race in a parallel group).
// Cancellation withdraws the registration, so a dropped wait leaves nothing in the coordinator.
// The completion is always posted to the handler's associated executor, never run inline.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <memory>
#include <system_error>
#include <utility>

#include "shutdown/shutdown_access.hpp"
#include "shutdown/shutdown_coordinator.hpp"
#include "shutdown/shutdown_waiter.hpp"

namespace orvane {
namespace detail {

template <typename Handler>
class ShutdownWaitOp final : public ShutdownWaiter {
 public:
  explicit ShutdownWaitOp(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void wake() override { complete({}); }

  void complete(std::error_code ec) {
    if (done_) return;
    done_ = true;
    // The cancellation slot is left alone: it belongs to the thread that owns the wait, and the
    // trigger completes from another thread. A late cancellation finds the waiter unlisted and
    // does nothing.
    auto work = std::move(work_);
    asio::post(work, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                        asio::execution::outstanding_work.tracked)) work_;
  bool done_ = false;
};

}  // namespace detail

template <typename CompletionToken>
auto async_wait_shutdown(ShutdownWait& wait, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code)>(
      [&wait](auto handler) {
        using Op = detail::ShutdownWaitOp<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_unique<Op>(std::move(handler));
        Op* raw = op.get();
        if (slot.is_connected()) {
          slot.assign([&wait, raw](asio::cancellation_type) {
            if (detail::ShutdownAccess::withdraw(wait))
              raw->complete(asio::error::operation_aborted);
          });
        }
        if (!detail::ShutdownAccess::arm(wait, std::move(op))) raw->complete({});
      },
      token);
}

}  // namespace orvane
