// The relay's name lookup as an asynchronous operation: where its completion runs, and what
// becomes of it when the runtime stops under it. Names come from /etc/hosts or fail inside the
// resolver, so no query leaves the machine.
#include "relay/host_lookup.hpp"

#include <netdb.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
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
        pool, ::getuid(), c.host, 8083, asio::bind_executor(context, [&](LookupResult result) {
          done.set_value({std::move(result), context.get_executor().running_in_this_thread()});
        }));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto [result, on_context] = future.get();
    EXPECT_TRUE(on_context);
    if (c.resolves) {
      ASSERT_TRUE(result) << result.error().text();
      ASSERT_FALSE(result->empty());
      for (const auto& endpoint : *result) EXPECT_EQ(endpoint.port(), 8083);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text().rfind("failed to lookup address information: ", 0), 0u)
          << result.error().text();
    }
  }
  keep_running.reset();
  runner.join();
}

// The resolver's "System error" leaves the cause in errno: the error names it. Other codes carry
// their own cause, whatever errno the call left behind.
TEST(HostLookupTest, ASystemErrorOfTheResolverNamesErrnosError) {
  const std::string prefix = "failed to lookup address information: ";
  struct Case {
    int resolver_code;
    int errno_value;
    std::string text;
  };
  const Case cases[] = {
      {EAI_SYSTEM, EMFILE,
       prefix + ::gai_strerror(EAI_SYSTEM) + ": Too many open files (os error 24)"},
      {EAI_SYSTEM, 0, prefix + ::gai_strerror(EAI_SYSTEM) + ": unspecified system error"},
      {EAI_NONAME, EMFILE, prefix + ::gai_strerror(EAI_NONAME)},
      {EAI_AGAIN, 0, prefix + ::gai_strerror(EAI_AGAIN)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup_failure(c.resolver_code, c.errno_value).text(), c.text);
  }
}

// A cancellation completes the lookup at once, on the handler's executor, with "operation
// aborted" (a relay that parks gives its lookup up); the lookup's own result, when it comes, is
// dropped: the handler runs once.
TEST(HostLookupTest, ACancelledLookupCompletesAtOnceAndDropsItsLateResult) {
  asio::io_context context;
  BlockingPool pool;
  // The user's queue kept full, so that the lookup is still waiting when it is cancelled.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (std::size_t i = 0; i < BlockingPool::kMaxRunningPerKey; ++i) {
    pool.submit(
        ::getuid(),
        [released] {
          released.wait();
          return 0;
        },
        [](int) {});
  }
  asio::cancellation_signal cancel;
  int runs = 0;
  std::optional<LookupResult> got;
  bool on_context = false;
  async_lookup_host(pool, ::getuid(), "localhost", 8083,
                    asio::bind_cancellation_slot(
                        cancel.slot(), asio::bind_executor(context, [&](LookupResult result) {
                          ++runs;
                          got = std::move(result);
                          on_context = context.get_executor().running_in_this_thread();
                        })));
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(runs, 0);  // posted, never run from within the emit
  ASSERT_EQ(context.run_one_for(5s), 1u);
  ASSERT_EQ(runs, 1);
  EXPECT_TRUE(on_context);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code(), static_cast<int>(asio::error::operation_aborted));

  // The lookup runs now, and its result goes nowhere.
  release.set_value();
  ASSERT_EQ(context.run_one_for(10s), 1u);
  EXPECT_EQ(context.run_for(100ms), 0u);
  EXPECT_EQ(runs, 1);
}

// What the runtime's stop relies on: the worker context stops first, then the pool shuts down,
// then the context is destroyed. Whether the stop finds the lookup not yet started, running (its
// handler destroyed by the shutdown) or done (its completion dropped with the stopped context),
// the handler never runs, and a lookup that finishes later touches nothing (under
// AddressSanitizer, a use of the freed context would show here).
TEST(HostLookupTest, DropsItsCompletionWhenThePoolShutsDown) {
  for (auto pause : {0ms, 1ms, 50ms}) {
    SCOPED_TRACE(pause.count());
    auto context = std::make_unique<asio::io_context>();
    context->stop();
    BlockingPool pool;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    bool ran = false;
    async_lookup_host(pool, ::getuid(), "localhost", 8083,
                      asio::bind_executor(*context, [&ran, alive = std::move(alive)](LookupResult) {
                        ran = true;
                      }));
    std::this_thread::sleep_for(pause);
    pool.shutdown();
    context.reset();
    EXPECT_TRUE(watch.expired());
    for (int i = 0; i < 500 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.thread_count(), 0u);
    EXPECT_FALSE(ran);
  }
}

// Once the pool has shut down, a lookup is dropped with its handler; nothing reaches the executor.
TEST(HostLookupTest, DropsALookupAskedForAfterShutdown) {
  asio::io_context context;
  BlockingPool pool;
  pool.shutdown();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool ran = false;
  async_lookup_host(
      pool, ::getuid(), "localhost", 8083,
      asio::bind_executor(context, [&ran, alive = std::move(alive)](LookupResult) { ran = true; }));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(context.run(), 0u);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orvane
