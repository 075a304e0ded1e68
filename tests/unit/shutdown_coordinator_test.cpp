// The shutdown latch's contract, driven through its Asio operation on a real io_context, and the
// race against it: examined in a drawn order, so that neither side can always win.
#include "shutdown/shutdown_coordinator.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "shutdown/shutdown_race.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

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
  Completion ca, cb;
  async_wait_shutdown(coordinator, record(io, ca));
  async_wait_shutdown(coordinator, record(io, cb));
  EXPECT_EQ(coordinator.waiter_count(), 2u);

  EXPECT_EQ(coordinator.trigger(), ShutdownCoordinator::TriggerResult::triggered);
  // Woken, not run inline.
  EXPECT_EQ(ca.calls + cb.calls, 0);
  io.run();
  EXPECT_EQ(ca.calls, 1);
  EXPECT_EQ(cb.calls, 1);
  EXPECT_FALSE(ca.ec);
  EXPECT_EQ(coordinator.waiter_count(), 0u);
}

TEST(ShutdownCoordinator, SecondTriggerReportsAlreadyTriggeredAndWakesNobody) {
  asio::io_context io;
  ShutdownCoordinator coordinator;
  ShutdownCoordinator copy = coordinator;
  Completion c;
  async_wait_shutdown(coordinator, record(io, c));
  ASSERT_EQ(copy.waiter_count(), 1u);
  EXPECT_EQ(coordinator.trigger(), ShutdownCoordinator::TriggerResult::triggered);
  EXPECT_EQ(io.run(), 1u);
  EXPECT_EQ(c.calls, 1);

  // Through a copy too: nothing is scheduled again.
  EXPECT_EQ(copy.trigger(), ShutdownCoordinator::TriggerResult::already_triggered);
  EXPECT_EQ(coordinator.trigger(), ShutdownCoordinator::TriggerResult::already_triggered);
  EXPECT_TRUE(copy.is_triggered());
  io.restart();
  EXPECT_EQ(io.run(), 0u);
  EXPECT_EQ(c.calls, 1);
}

TEST(ShutdownCoordinator, WaitMadeAfterTriggerCompletesAtOnceButNotInline) {
  asio::io_context io;
  ShutdownCoordinator coordinator;
  coordinator.trigger();
  Completion c;
  async_wait_shutdown(coordinator, record(io, c));
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(coordinator.waiter_count(), 0u);
  io.run();
  EXPECT_EQ(c.calls, 1);
  EXPECT_FALSE(c.ec);
}

TEST(ShutdownCoordinator, CancelledWaitWithdrawsAndLaterTriggerStillWorks) {
  asio::io_context io;
  ShutdownCoordinator coordinator;
  // Many wait-and-cancel cycles, as the accept loop makes once per pass.
  for (int i = 0; i < 10000; ++i) {
    asio::cancellation_signal cancel;
    Completion c;
    async_wait_shutdown(coordinator, asio::bind_cancellation_slot(cancel.slot(), record(io, c)));
    ASSERT_EQ(coordinator.waiter_count(), 1u);
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_EQ(coordinator.waiter_count(), 0u);
    // A second cancellation before the completion has run changes nothing.
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
    ASSERT_EQ(c.calls, 1);
    ASSERT_EQ(c.ec, asio::error::operation_aborted);
  }

  Completion c;
  async_wait_shutdown(coordinator, record(io, c));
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
    std::vector<asio::cancellation_signal> cancels(8);
    std::vector<Completion> completions(8);
    for (int i = 0; i < 8; ++i) {
      async_wait_shutdown(
          coordinator, asio::bind_cancellation_slot(cancels[i].slot(), record(io, completions[i])));
    }
    std::thread trigger([&] { coordinator.trigger(); });
    for (auto& cancel : cancels) cancel.emit(asio::cancellation_type::terminal);
    trigger.join();
    io.run();
    for (auto& c : completions) ASSERT_EQ(c.calls, 1);
    EXPECT_EQ(coordinator.waiter_count(), 0u);
  }
}

TEST(ShutdownCoordinator, AStoppedContextFreesAWokenWaitWithItsCompletion) {
  // Woken after the context stopped running: the queued completion, and the wait with it, go when
  // the context does (the sanitizer build reports a leak otherwise).
  ShutdownCoordinator coordinator;
  {
    asio::io_context io;
    Completion c;
    async_wait_shutdown(coordinator, record(io, c));
    io.stop();
    coordinator.trigger();
    io.run();
    EXPECT_EQ(c.calls, 0);
  }
  EXPECT_EQ(coordinator.waiter_count(), 0u);
}

// How often the trigger decides `rounds` races whose other operand `make_ready` has made ready or
// not, each race run to its end on one context.
template <typename Race>
int trigger_wins(asio::io_context& io, int rounds, Race race) {
  int wins = 0;
  for (int i = 0; i < rounds; ++i) {
    std::optional<bool> decided;
    asio::co_spawn(io, race(), [&decided](std::exception_ptr thrown, bool trigger_first) {
      if (thrown) std::rethrow_exception(thrown);
      decided = trigger_first;
    });
    io.restart();
    io.run_for(5s);
    if (!decided) {
      ADD_FAILURE() << "race " << i << " did not end";
      break;
    }
    wins += *decided ? 1 : 0;
  }
  return wins;
}

// With both operands ready each side wins about half of 400 races; fewer than 120 for either is
// one chance in 10^18 for a fair draw. With one ready, that one always wins.
constexpr int kRounds = 400;
constexpr int kFewestFairWins = 120;

TEST(ShutdownRace, TimerAndTriggerBothReadyEachWinHalf) {
  asio::io_context io;
  asio::steady_timer timer(io);
  ShutdownCoordinator untriggered;
  const auto race_with = [&](ShutdownCoordinator coordinator) {
    return [&timer, coordinator] { return shutdown_first(coordinator, timer); };
  };

  timer.expires_at(asio::steady_timer::clock_type::now() - 1s);
  EXPECT_EQ(trigger_wins(io, 20, race_with(untriggered)), 0) << "an expired timer lost";

  ShutdownCoordinator triggered;
  triggered.trigger();
  const int wins = trigger_wins(io, kRounds, race_with(triggered));
  EXPECT_GE(wins, kFewestFairWins) << "the trigger seldom wins against an expired timer";
  EXPECT_LE(wins, kRounds - kFewestFairWins) << "an expired timer seldom wins against the trigger";

  timer.expires_after(1h);
  EXPECT_EQ(trigger_wins(io, 20, race_with(triggered)), 20) << "a pending timer beat the trigger";
  EXPECT_EQ(untriggered.waiter_count() + triggered.waiter_count(), 0u);
}

TEST(ShutdownRace, WaitingConnectionAndTriggerBothReadyEachWinHalf) {
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto race_with = [&](ShutdownCoordinator coordinator) {
    return [&listener, coordinator] { return shutdown_first(coordinator, listener); };
  };
  ShutdownCoordinator triggered;
  triggered.trigger();
  EXPECT_EQ(trigger_wins(io, 20, race_with(triggered)), 20) << "nothing waiting beat the trigger";

  // One connection left waiting in the backlog: it is ready in every race.
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  ShutdownCoordinator untriggered;
  EXPECT_EQ(trigger_wins(io, 20, race_with(untriggered)), 0) << "a waiting connection lost";
  const int wins = trigger_wins(io, kRounds, race_with(triggered));
  EXPECT_GE(wins, kFewestFairWins) << "the trigger seldom wins against a waiting connection";
  EXPECT_LE(wins, kRounds - kFewestFairWins) << "a waiting connection seldom beats the trigger";
  EXPECT_EQ(untriggered.waiter_count() + triggered.waiter_count(), 0u);
}

}  // namespace
}  // namespace orvane
