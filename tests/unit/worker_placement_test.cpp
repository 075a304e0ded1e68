// Where control connections go: the policy on given figures, the figures measured from the
// workers' processor time, and the runtime that joins the two.
#include <pthread.h>
#include <time.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "gtest/gtest.h"
#include "runtime/placement_policy.hpp"
#include "runtime/runtime.hpp"
#include "runtime/worker_loads.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct ConnectionCase {
  const char* name;
  std::vector<double> busy;
  std::size_t expected;
};

TEST(PlacementPolicyTest, ANewConnectionGoesToTheFirstWorkerWithHeadroom) {
  const ConnectionCase cases[] = {
      {"all idle: the first", {0.0, 0.0, 0.0}, 0},
      {"the first below its headroom keeps taking them", {0.8, 0.0, 0.0}, 0},
      {"the first full: the next", {0.9, 0.1, 0.0}, 1},
      {"skips every full one, not the least busy", {0.95, 0.9, 0.3, 0.0}, 2},
      {"none with headroom: the least busy", {0.95, 0.88, 0.9}, 1},
      {"one worker", {1.0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placement::worker_for_connection(c.busy), c.expected);
  }
}

struct MoveCase {
  const char* name;
  std::vector<double> busy;
  std::size_t current;
  std::optional<std::size_t> expected;
};

TEST(PlacementPolicyTest, AConnectionMovesOnlyOffASaturatedWorkerOrOntoOneThatCanCarryItsWorker) {
  const MoveCase cases[] = {
      {"saturated: to the first with headroom", {0.98, 0.9, 0.2, 0.0}, 0, 2},
      {"saturated, an earlier one has headroom", {0.3, 0.97}, 1, 0},
      {"saturated, nowhere to go", {0.98, 0.96, 0.9}, 0, std::nullopt},
      {"busy but not saturated: stays", {0.9, 0.0}, 0, std::nullopt},
      {"light, an earlier one can take its whole load", {0.5, 0.2}, 1, 0},
      {"light, the earlier one cannot take it all", {0.7, 0.2}, 1, std::nullopt},
      {"light, the second earlier one can", {0.8, 0.1, 0.2}, 2, 1},
      {"light on the first worker: stays", {0.1, 0.0}, 0, std::nullopt},
      {"light, but the later ones do not count", {0.2, 0.0, 0.0}, 0, std::nullopt},
      {"one worker", {1.0}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placement::move_for_connection(c.busy, c.current), c.expected);
  }
}

TEST(PlacementPolicyTest, WhatASaturatedWorkerShedsIsNotSentBack) {
  // After a move off a saturated worker, neither end wants the connection to move again: the
  // target had headroom, and the source is not light.
  for (double source = placement::kSaturated + 0.01; source <= 1.0; source += 0.01) {
    for (double target = 0.0; target < placement::kHeadroom; target += 0.01) {
      const std::vector<double> busy{source, target};
      ASSERT_EQ(placement::move_for_connection(busy, 0), std::optional<std::size_t>(1));
      EXPECT_EQ(placement::move_for_connection(busy, 1), std::nullopt) << source << " " << target;
    }
  }
}

// A thread whose processor clock the loads read, spinning or sleeping until told to end.
class MeasuredThread {
 public:
  explicit MeasuredThread(bool spin)
      : thread_([this, spin] {
          clockid_t clock;
          if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) clock_.store(clock);
          ready_.store(true);
          while (!done_.load()) {
            if (!spin) std::this_thread::sleep_for(1ms);
          }
        }) {
    while (!ready_.load()) std::this_thread::yield();
  }
  ~MeasuredThread() {
    done_.store(true);
    thread_.join();
  }
  clockid_t clock() const { return clock_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> ready_{false};
  std::atomic<clockid_t> clock_{0};
  std::thread thread_;
};

TEST(WorkerLoadsTest, ASpinningThreadIsBusyASleepingOneIdleAndOneWithoutAClockIdle) {
  MeasuredThread spinning(true), sleeping(false);
  WorkerLoads loads(3);
  loads.set_clock(0, sleeping.clock());
  loads.set_clock(1, spinning.clock());
  std::vector<double> busy(3);
  EXPECT_TRUE(eventually(
      [&] {
        loads.busy(busy);
        return busy[1] > 0.5 && busy[0] < 0.2;
      },
      5s))
      << busy[0] << " " << busy[1];
  EXPECT_EQ(busy[2], 0.0);
  EXPECT_EQ(loads.last_busy(1), busy[1]);
}

TEST(WorkerLoadsTest, MovesAreRationedPerWindowAtBothEnds) {
  WorkerLoads loads(3);
  std::vector<double> busy(3);
  loads.busy(busy);
  int granted = 0;
  while (granted < 100 && loads.take_move(0, 1)) ++granted;
  EXPECT_EQ(granted, WorkerLoads::kMovesPerWindow);
  // The source's budget is spent for this window, the other target's is not, but worker 1 can
  // take no more from anyone.
  EXPECT_FALSE(loads.take_move(0, 2));
  EXPECT_FALSE(loads.take_move(2, 1));
  EXPECT_TRUE(loads.take_move(2, 0));
  // A measurement in a later window refills them.
  EXPECT_TRUE(eventually(
      [&] {
        loads.busy(busy);
        return loads.take_move(0, 1);
      },
      2s));
}

TEST(RuntimePlacementTest, ConnectionsGoToTheFirstWorkerUntilItIsBusyAndBackWhenItIsNot) {
  auto built = Runtime::build(3);
  ASSERT_TRUE(built);
  Runtime& runtime = **built;
  asio::io_context& first = runtime.connection_worker();
  EXPECT_EQ(&runtime.connection_worker(), &first);

  // Keeps the first worker's thread busy until told to stop (bounded: 20 s at most).
  std::atomic<bool> stop{false}, spinning{false};
  asio::post(first, [&] {
    spinning.store(true);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
    }
  });
  EXPECT_TRUE(eventually([&] { return &runtime.connection_worker() != &first; }, 10s));
  EXPECT_TRUE(spinning.load());
  stop.store(true);
  EXPECT_TRUE(eventually([&] { return &runtime.connection_worker() == &first; }, 10s));
  // Only a worker's own thread moves connections.
  EXPECT_EQ(Runtime::connection_move(), nullptr);
  runtime.stop();
}

}  // namespace
}  // namespace orvane
