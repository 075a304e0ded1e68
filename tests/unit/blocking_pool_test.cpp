// The blocking pool under a stop: a call that never returns in time must not hold up shutdown,
// and its result, when it comes, must reach nothing the stop has freed.
#include "runtime/blocking_pool.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "gtest/gtest.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A gate the calls wait behind, owned jointly by the test and every call.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered{0};
};

// Holds what a relay's completion holds: work on a context and something that dies with it.
struct Delivery {
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::shared_ptr<int> alive;
  std::atomic<int>* delivered;
  void operator()(int) { delivered->fetch_add(1); }
};

TEST(BlockingPoolTest, ShutdownWaitsForNoCallAndDropsEveryDelivery) {
  auto context = std::make_unique<asio::io_context>();
  auto gate = std::make_shared<Gate>();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  std::atomic<int> delivered{0};
  BlockingPool pool;
  // Twenty calls that cannot return before the shutdown: by then some run, some may not have
  // started yet.
  for (int i = 0; i < 20; ++i) {
    pool.submit(
        [gate] {
          gate->entered.fetch_add(1);
          gate->opened.wait();
          return 1;
        },
        Delivery{asio::make_work_guard(*context), alive, &delivered});
  }
  alive.reset();
  ASSERT_TRUE(eventually([&] { return gate->entered.load() >= 3; }, 5s));

  auto stopped = std::async(std::launch::async, [&] { pool.shutdown(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "shutdown waited for the calls";
  EXPECT_TRUE(watch.expired()) << "a delivery outlived the shutdown";
  EXPECT_EQ(context->run(), 0u) << "work or a completion was left on the context";

  // The calls now return into a pool whose owner has freed what their deliveries held.
  context.reset();
  gate->open.set_value();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }, 5s));
  EXPECT_EQ(delivered.load(), 0);
  EXPECT_FALSE(pool.submit([] { return 3; }, [](int) { ADD_FAILURE() << "ran after shutdown"; }));
}

TEST(BlockingPoolTest, DeliversOnThePoolThreadWhileRunning) {
  BlockingPool pool;
  std::promise<std::pair<int, std::thread::id>> result;
  auto future = result.get_future();
  struct Deliver {
    std::promise<std::pair<int, std::thread::id>>* result;
    void operator()(int value) { result->set_value({value, std::this_thread::get_id()}); }
  };
  ASSERT_TRUE(pool.submit([] { return 42; }, Deliver{&result}));
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto [value, thread] = future.get();
  EXPECT_EQ(value, 42);
  EXPECT_NE(thread, std::this_thread::get_id());
}

// One key whose calls never return in time (a user's names whose name server never answers) takes
// at most its share of the threads: another key's call still runs at once, and the first key's
// further calls wait in its own queue until one of its own ends.
TEST(BlockingPoolTest, AKeyWhoseCallsHangCannotHoldUpAnotherKey) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> others{0};
  BlockingPool pool;
  const int hanging = static_cast<int>(BlockingPool::kMaxRunningPerKey) + 10;
  for (int i = 0; i < hanging; ++i) {
    pool.submit(
        1,
        [gate] {
          gate->entered.fetch_add(1);
          gate->opened.wait();
          return 0;
        },
        [](int) {});
  }
  pool.submit(
      2, [] { return 0; }, [&others](int) { others.fetch_add(1); });
  EXPECT_TRUE(eventually([&] { return others.load() == 1; }, 5s)) << "the other key's call waited";
  EXPECT_TRUE(eventually(
      [&] { return gate->entered.load() == static_cast<int>(BlockingPool::kMaxRunningPerKey); },
      5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate->entered.load(), static_cast<int>(BlockingPool::kMaxRunningPerKey))
      << "one key ran more than its share at once";
  gate->open.set_value();
  EXPECT_TRUE(eventually([&] { return gate->entered.load() == hanging; }, 5s))
      << "the waiting calls never ran";
}

}  // namespace
}  // namespace orvane
