// The one way a task starts: a fault escaping it is reported with its task's name and the
// process goes on; what the task's frame holds goes when it ends or when its context is destroyed.
#include "orvane_helper/spawn_task.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "console_capture.hpp"

namespace orvane {
namespace {

using test::ConsoleCapture;

asio::awaitable<void> throws(std::exception_ptr fault) {
  // Suspended once first, so the fault comes from a resumed task, as a real one's would.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  std::rethrow_exception(fault);
}

asio::awaitable<void> counts(int& runs) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ++runs;
}

// The same tasks, each holding what it was given in its frame, as the helper's tasks hold their
// shares, activity tokens and registry entries.
asio::awaitable<void> counts_holding(int& runs, std::shared_ptr<int> hold) {
  (void)hold;
  co_await counts(runs);
}

asio::awaitable<void> throws_holding(std::exception_ptr fault, std::shared_ptr<int> hold,
                                     std::unique_ptr<int> more) {
  (void)hold;
  (void)more;
  co_await throws(std::move(fault));
}

asio::awaitable<void> waits_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> waits_holding(std::shared_ptr<int> hold) {
  (void)hold;
  co_await waits_forever();
}

struct FaultCase {
  TaskName name;
  std::exception_ptr fault;
  std::string line;
};

TEST(SpawnTask, AFaultIsReportedWithItsTaskNameAndTheRestGoesOn) {
  const std::vector<FaultCase> cases = {
      {{TaskKind::connection},
       std::make_exception_ptr(std::runtime_error("boom")),
       "Error serving connection: boom"},
      {{TaskKind::relay, 8123},
       std::make_exception_ptr(std::system_error(EMFILE, std::system_category(), "epoll")),
       "Error in relay on port 8123: epoll: Too many open files (os error 24)"},
      {{TaskKind::relay, 0},
       std::make_exception_ptr(std::bad_alloc()),
       "Error in relay on port 0: Cannot allocate memory (os error 12)"},
      {{TaskKind::idle_exit}, std::make_exception_ptr(42), "Error in idle exit: unknown failure"},
      {{TaskKind::signal_watcher},
       std::make_exception_ptr(std::logic_error("no")),
       "Error in signal watcher: no"},
  };
  ConsoleCapture console;
  asio::io_context io;
  int runs = 0;
  // Tasks that fault among tasks that do not, on one context: every fault is one line, and the
  // others still run to their end.
  spawn_task(io, {TaskKind::connection}, counts(runs));
  for (const FaultCase& c : cases) {
    spawn_task(io, c.name, throws(c.fault));
    spawn_task(io.get_executor(), {TaskKind::relay, 8000}, counts(runs));
  }
  ASSERT_NO_THROW(io.run());
  EXPECT_EQ(runs, 1 + static_cast<int>(cases.size()));

  std::vector<std::string> expected;
  for (const FaultCase& c : cases) expected.push_back(c.line);
  EXPECT_EQ(console.err_lines(), expected);
  EXPECT_TRUE(console.out_lines().empty());

  // The context goes on serving after the faults.
  spawn_task(io, {TaskKind::connection}, counts(runs));
  io.restart();
  io.run();
  EXPECT_EQ(runs, 2 + static_cast<int>(cases.size()));
}

// Each hold is a shared value whose weak handle says when it went.
TEST(SpawnTask, HoldsGoWhenTheTaskEndsHoweverItEnds) {
  ConsoleCapture console;
  auto ends = std::make_shared<int>(0);
  auto faults = std::make_shared<int>(0);
  auto unfinished = std::make_shared<int>(0);
  std::weak_ptr<int> ends_seen = ends, faults_seen = faults, unfinished_seen = unfinished;
  int runs = 0;
  {
    asio::io_context io;
    spawn_task(io, {TaskKind::connection}, counts_holding(runs, std::move(ends)));
    spawn_task(io, {TaskKind::idle_exit},
               throws_holding(std::make_exception_ptr(std::runtime_error("x")), std::move(faults),
                              std::make_unique<int>(1)));
    spawn_task(io, {TaskKind::relay, 8001}, waits_holding(std::move(unfinished)));
    EXPECT_FALSE(ends_seen.expired() || faults_seen.expired() || unfinished_seen.expired())
        << "a hold went before its task ran";

    // Run until the two that can end have; the third is left waiting, as at a stop.
    for (int i = 0; i < 100 && !(ends_seen.expired() && faults_seen.expired()); ++i) io.poll();
    EXPECT_TRUE(ends_seen.expired()) << "the hold of a task that ended is still held";
    EXPECT_TRUE(faults_seen.expired()) << "the hold of a task that faulted is still held";
    EXPECT_FALSE(unfinished_seen.expired());
  }
  EXPECT_TRUE(unfinished_seen.expired()) << "destroying the context kept a waiting task's hold";
  EXPECT_EQ(runs, 1);
  // Destroyed unfinished is no fault: only the throw was reported.
  EXPECT_EQ(console.err_lines(), std::vector<std::string>{"Error in idle exit: x"});
}

}  // namespace
}  // namespace orvane
