// The shutdown latch's contract, driven through its Asio operation on a real io_context.
#include "shutdown/shutdown_coordinator.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

#include "shutdown/shutdown_state.hpp"
#include "shutdown/shutdown_wait_op.hpp"

namespace orvane {
namespace {

// Counts how often a handler ran and keeps its last error code, so a test can tell one completion
// from none or two. Each test takes a ShutdownWait from a coordinator, starts it with a handler
// from record(), then triggers, cancels or drops it. Registration shows in waiter_count() at once,
// while calls changes only inside io.run(), so the tests check the two at separate moments.
struct Completion {
  int calls = 0;
  std::error_code ec;
};

// Binding the executor makes the completion run on io, and so within io.run() on the test's own
// thread. The handler holds c by reference, so c must outlive any completion that can still run.
auto record(asio::io_context& io, Completion& c) {
  return asio::bind_executor(io, [&c](std::error_code ec) {
    ++c.calls;
    c.ec = ec;
  });
}

TEST(ShutdownCoordinator, TriggerWakesEveryWaiterOnceAndOnlyScheduled) {
  asio::io_context io;
  ShutdownCoordinator coordinator;
  ShutdownWait a = coordinator.wait_triggered();
  ShutdownWait b = coordinator.wait_triggered();
  Completion ca, cb;
  async_wait_shutdown(a, record(io, ca));
  async_wait_shutdown(b, record(io, cb));
  EXPECT_EQ(waiter_count(coordinator), 2u);

  EXPECT_EQ(coordinator.trigger(), ShutdownCoordinator::TriggerResult::triggered);
  // Woken, not run inline.
  EXPECT_EQ(ca.calls + cb.calls, 0);
  io.run();
  EXPECT_EQ(ca.calls, 1);
  EXPECT_EQ(cb.calls, 1);
  EXPECT_FALSE(ca.ec);
  EXPECT_EQ(waiter_count(coordinator), 0u);
}

TEST(ShutdownCoordinator, SecondTriggerReportsAlreadyTriggeredAndWakesNobody) {
  asio::io_context io;
  ShutdownCoordinator coordinator;
  ShutdownCoordinator copy = coordinator;
  ShutdownWait wait = coordinator.wait_triggered();
  Completion c;
  async_wait_shutdown(wait, record(io, c));
  ASSERT_EQ(waiter_count(coordinator), 1u);
  EXPECT_EQ(coordinator.trigger(), ShutdownCoordinator::TriggerResult::triggered);
  // run() returns the number of handlers it executed, so 1 means the trigger scheduled a single
  // completion.
  EXPECT_EQ(io.run(), 1u);
  EXPECT_EQ(c.calls, 1);

  // Through a copy, and while the woken waiter's wait still exists: nothing is scheduled again.
  EXPECT_EQ(copy.trigger(), ShutdownCoordinator::TriggerResult::already_triggered);
  EXPECT_EQ(coordinator.trigger(), ShutdownCoordinator::TriggerResult::already_triggered);
  EXPECT_TRUE(copy.is_triggered());
  // After run() has run out of work the context stays stopped, and another run() would return 0 at
  // once. Without restart() the next check would pass even if a second completion had been queued.
  io.restart();
  EXPECT_EQ(io.run(), 0u);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(waiter_count(coordinator), 0u);
}

TEST(ShutdownCoordinator, WaitMadeAfterTriggerCompletesAtOnce) {
  asio::io_context io;
  ShutdownCoordinator coordinator;
  coordinator.trigger();
  ShutdownWait wait = coordinator.wait_triggered();
  Completion c;
  async_wait_shutdown(wait, record(io, c));
  // The latch is already set, so the wait is never left registered; its completion still goes
  // through io.run().
  EXPECT_EQ(waiter_count(coordinator), 0u);
  io.run();
  EXPECT_EQ(c.calls, 1);
  EXPECT_FALSE(c.ec);
}

TEST(ShutdownCoordinator, CancelledWaitWithdrawsAndLaterTriggerStillWorks) {
  asio::io_context io;
  ShutdownCoordinator coordinator;
  {
    // Never examined: discarding changes nothing.
    ShutdownWait unused = coordinator.wait_triggered();
  }
  EXPECT_EQ(waiter_count(coordinator), 0u);

  // Many make-and-cancel cycles, as the accept loop does once per pass.
  for (int i = 0; i < 10000; ++i) {
    asio::cancellation_signal cancel;
    ShutdownWait wait = coordinator.wait_triggered();
    Completion c;
    async_wait_shutdown(wait, asio::bind_cancellation_slot(cancel.slot(), record(io, c)));
    ASSERT_EQ(waiter_count(coordinator), 1u);
    // emit() calls the slot's handler before it returns, so the waiter is gone before io runs. The
    // completion with operation_aborted arrives only in run() below, which must happen while this
    // cycle's c is alive.
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_EQ(waiter_count(coordinator), 0u);
    io.restart();
    io.run();
    ASSERT_EQ(c.calls, 1);
    ASSERT_EQ(c.ec, asio::error::operation_aborted);
  }
  // Dropping a pending wait without cancelling it also unregisters it.
  {
    ShutdownWait wait = coordinator.wait_triggered();
    Completion c;
    async_wait_shutdown(wait, record(io, c));
    EXPECT_EQ(waiter_count(coordinator), 1u);
  }
  EXPECT_EQ(waiter_count(coordinator), 0u);

  ShutdownWait last = coordinator.wait_triggered();
  Completion c;
  async_wait_shutdown(last, record(io, c));
  coordinator.trigger();
  io.restart();
  io.run();
  EXPECT_EQ(c.calls, 1);
  EXPECT_FALSE(c.ec);
}

TEST(ShutdownCoordinator, TriggerFromAnotherThreadRacingCancellation) {
  // Trigger and cancellation race; each wait completes exactly once either way.
  for (int round = 0; round < 200; ++round) {
    asio::io_context io;
    ShutdownCoordinator coordinator;
    std::vector<std::unique_ptr<ShutdownWait>> waits;
    std::vector<asio::cancellation_signal> cancels(8);
    std::vector<Completion> completions(8);
    for (int i = 0; i < 8; ++i) {
      // The wait is built in place on the heap from the returned value, with no move. When the
      // vector grows it moves only the pointers, so a pending wait keeps its address.
      waits.push_back(
          std::unique_ptr<ShutdownWait>(new ShutdownWait(coordinator.wait_triggered())));
      async_wait_shutdown(*waits.back(), asio::bind_cancellation_slot(cancels[i].slot(),
                                                                      record(io, completions[i])));
    }
    std::thread trigger([&] { coordinator.trigger(); });
    for (auto& cancel : cancels) cancel.emit(asio::cancellation_type::terminal);
    // Joining first means trigger() has returned and all eight cancellations were emitted before
    // any handler runs. Only this thread then touches the completions, so their plain ints need no
    // lock.
    trigger.join();
    io.run();
    // The error code is not checked, because either side may win for each wait; only the single
    // completion is fixed.
    for (auto& c : completions) ASSERT_EQ(c.calls, 1);
    EXPECT_EQ(waiter_count(coordinator), 0u);
  }
}

}  // namespace
}  // namespace orvane
