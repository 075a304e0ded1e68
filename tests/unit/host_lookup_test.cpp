// The relay's name lookup as an asynchronous operation: where its completion runs, and what
// becomes of it when the runtime stops under it. Names come from /etc/hosts or fail inside the
// resolver, so no query leaves the machine.
#include "relay/host_lookup.hpp"

#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "gtest/gtest.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(HostLookupTest, ResolvesOnThePoolAndCompletesOnTheHandlersExecutor) {
  struct Case {
    std::string host;
    bool resolves;
  };
  const Case cases[] = {
      {"localhost", true},
      {"127.0.0.9", true},
      {"no such.invalid", false},  // the space makes the resolver refuse it without a query
      {std::string("localhost\0.invalid", 18), false},  // never cut short at the NUL
  };
  asio::io_context context;
  auto keep_running = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  BlockingPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::promise<std::pair<LookupResult, bool>> done;
    auto future = done.get_future();
    async_lookup_host(
        pool, c.host, 8083, asio::bind_executor(context, [&](LookupResult result) {
          done.set_value({std::move(result), context.get_executor().running_in_this_thread()});
        }));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto [result, on_context] = future.get();
    EXPECT_TRUE(on_context);
    if (c.resolves) {
      EXPECT_FALSE(result.error);
      ASSERT_FALSE(result.endpoints.empty());
      for (const auto& endpoint : result.endpoints) EXPECT_EQ(endpoint.port(), 8083);
    } else {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->text().rfind("failed to lookup address information: ", 0), 0u)
          << result.error->text();
      EXPECT_TRUE(result.endpoints.empty());
    }
  }
  keep_running.reset();
  runner.join();
}

// What the runtime's stop relies on: the worker context stops first, then the pool shuts down,
// then the context is destroyed. Whether the stop finds the lookup not yet started (dropped with
// its handler) or running (its completion posted into the stopped context), the handler never
// runs and is gone once the context is.
TEST(HostLookupTest, NeverRunsItsCompletionOnceTheContextHasStopped) {
  for (auto pause : {0ms, 200ms}) {
    SCOPED_TRACE(pause.count());
    auto context = std::make_unique<asio::io_context>();
    context->stop();
    BlockingPool pool;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    bool ran = false;
    async_lookup_host(pool, "localhost", 8083,
                      asio::bind_executor(*context, [&ran, alive = std::move(alive)](LookupResult) {
                        ran = true;
                      }));
    std::this_thread::sleep_for(pause);
    pool.shutdown();  // drops the lookup or waits for it
    context.reset();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
  }
}

// Once the pool has shut down, a lookup is refused and its completion still goes to the handler's
// executor (in a running process that is a stopped context, where it is dropped).
TEST(HostLookupTest, ReportsARefusedLookupThroughTheExecutor) {
  asio::io_context context;
  BlockingPool pool;
  pool.shutdown();
  std::optional<LookupResult> outcome;
  async_lookup_host(pool, "localhost", 8083, asio::bind_executor(context, [&](LookupResult result) {
                      outcome = std::move(result);
                    }));
  EXPECT_FALSE(outcome) << "completed inline";
  context.run();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->error);
}

}  // namespace
}  // namespace orvane
