// async_wait_shutdown: a wait on the latch as an Asio asynchronous operation, completing with
// std::error_code: success once the coordinator is triggered (at once when it already is),
// operation_aborted when cancelled through the handler's cancellation slot, for example when it
// loses a race. A cancelled wait is unlinked at once. The completion is always posted to the
// handler's executor, never run inline; that executor must be the one on which cancellation is
// emitted (a one-thread context: the helper's are), since the slot is cleared there.
//
// shutdown_first: waits until the listener is ready to accept, or the timer has expired, or the
// coordinator is triggered; true when the trigger decides. Each time it wakes, the two are
// examined in an order drawn at random, and the first found ready decides: when both are, each
// wins half the time, so a trigger cannot starve waiting connections of their turn, nor they the
// trigger. The losing wait is cancelled (see runtime/first_of.hpp), so nothing is left registered
// with the coordinator, the reactor or the timer. The accept loop and the idle exit race the
// trigger this way.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <system_error>
#include <utility>

#include "shutdown/shutdown_coordinator.hpp"

namespace orvane {
namespace detail {

// Owns itself from initiation to completion: the posted completion takes it over, so a context
// destroyed with the completion still queued frees it with the handler.
template <typename Handler>
class ShutdownWaitOp final : public ShutdownCoordinator::Waiter {
 public:
  ShutdownWaitOp(ShutdownCoordinator coordinator, Handler handler)
      : coordinator_(std::move(coordinator)),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler_)) {}

  void start() {
    if (slot_.is_connected()) {
      slot_.assign([this](asio::cancellation_type) {
        if (coordinator_.remove(*this)) complete(asio::error::operation_aborted);
      });
    }
    if (!coordinator_.add(*this)) complete({});
  }

  void wake() override { complete({}); }

 private:
  // Runs once: after an unlink by the trigger, or by the cancellation, or at a start too late.
  void complete(std::error_code ec) {
    auto executor = work_;  // `this` may be gone once posted
    asio::post(executor, [self = std::unique_ptr<ShutdownWaitOp>(this), ec]() mutable {
      self->slot_.clear();
      Handler handler = std::move(self->handler_);
      self.reset();
      std::move(handler)(ec);
    });
  }

  ShutdownCoordinator coordinator_;
  Handler handler_;
  decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                        asio::execution::outstanding_work.tracked)) work_;
  asio::associated_cancellation_slot_t<Handler> slot_;
};

}  // namespace detail

template <typename CompletionToken>
auto async_wait_shutdown(const ShutdownCoordinator& coordinator, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code)>(
      [](auto handler, ShutdownCoordinator latch) {
        (new detail::ShutdownWaitOp<decltype(handler)>(std::move(latch), std::move(handler)))
            ->start();
      },
      token, coordinator);
}

asio::awaitable<bool> shutdown_first(const ShutdownCoordinator& coordinator,
                                     asio::ip::tcp::acceptor& listener);
asio::awaitable<bool> shutdown_first(const ShutdownCoordinator& coordinator,
                                     asio::steady_timer& timer);

}  // namespace orvane
