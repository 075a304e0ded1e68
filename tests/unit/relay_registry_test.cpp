// The registry of relays: an entry per port from its grant to its relay's end, and a stop's request
// to park, which reaches every relay (one entered during the stop too) on its own worker and no
// relay that came after it on the same port.
#include "relay/relay_registry.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

const Requester kOwner{1000, 1000};

// What a relay that parks hands in, its sockets left out.
ParkedRelay parked_as(const RegisteredRelay& relay) {
  ParkedRelay parked;
  parked.phase = relay.phase();
  parked.port = relay.port();
  parked.owner = relay.owner();
  return parked;
}

// A worker context run by a thread of its own, as the runtime's are.
class Worker {
 public:
  Worker() : thread_([this] { context_.run(); }) {}
  ~Worker() {
    work_.reset();
    thread_.join();
  }
  asio::io_context& context() { return context_; }
  // Runs `call` on the worker and waits for it.
  template <typename Call>
  void run(Call call) {
    std::promise<void> done;
    asio::post(context_, [&] {
      call();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
  std::thread thread_;
};

TEST(RelayRegistryTest, AnEntryHoldsItsPortAndCountsUntilItsRelayEnds) {
  RelayRegistry registry;
  asio::io_context worker;
  std::optional<RegisteredRelay> relay = registry.enter(8000, kOwner, worker);
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(relay->port(), 8000);
  EXPECT_EQ(relay->owner(), kOwner);
  EXPECT_TRUE(relay->phase() == RelayPhase::waiting);
  EXPECT_FALSE(relay->park_requested());
  EXPECT_FALSE(registry.enter(8000, Requester{1001, 1001}, worker)) << "one relay per port";
  EXPECT_TRUE(registry.ports().test(8000));
  EXPECT_EQ(registry.activity().live, 1u);

  RegisteredRelay moved(std::move(*relay));
  relay.reset();  // the moved-from hold gives nothing back
  EXPECT_TRUE(registry.ports().test(8000));

  const auto before_end = std::chrono::steady_clock::now();
  { RegisteredRelay ended(std::move(moved)); }
  EXPECT_FALSE(registry.ports().test(8000));
  EXPECT_EQ(registry.activity().live, 0u);
  EXPECT_GE(registry.activity().last_end, before_end);
  EXPECT_TRUE(registry.enter(8000, kOwner, worker)) << "the port is free again";
}

// Every relay is asked, the waits they are in are interrupted on their workers, and the stop
// returns what parked as soon as the last relay has left, long before its limit.
TEST(RelayRegistryTest, ParkAllAsksEveryRelayOnItsWorkerAndReturnsWhenTheyHaveLeft) {
  RelayRegistry registry;
  Worker first_worker, second_worker;
  std::optional<RegisteredRelay> first = registry.enter(8000, kOwner, first_worker.context());
  std::optional<RegisteredRelay> second = registry.enter(8001, kOwner, second_worker.context());
  ASSERT_TRUE(first && second);
  std::promise<bool> first_interrupted, second_interrupted;
  first_worker.run([&] {
    first->set_interrupt([&] {
      first_interrupted.set_value(first_worker.context().get_executor().running_in_this_thread());
    });
  });
  second_worker.run([&] {
    second->set_interrupt([&] {
      second_interrupted.set_value(second_worker.context().get_executor().running_in_this_thread());
    });
  });

  const auto asked = std::chrono::steady_clock::now();
  auto parked = std::async(std::launch::async, [&] { return registry.park_all(10s); });
  auto on_first = first_interrupted.get_future();
  auto on_second = second_interrupted.get_future();
  ASSERT_EQ(on_first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(on_second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(on_first.get());
  EXPECT_TRUE(on_second.get());
  EXPECT_TRUE(first->park_requested());

  // A relay granted during the stop is asked at once.
  std::optional<RegisteredRelay> late = registry.enter(8002, kOwner, first_worker.context());
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->park_requested());

  // Two park, one ends without parking; the stop waits for all three.
  first_worker.run([&] {
    first->set_interrupt(nullptr);
    first->enter(RelayPhase::connecting);
    first->park(parked_as(*first));
    first.reset();
  });
  second_worker.run([&] {
    second->set_interrupt(nullptr);
    second.reset();
  });
  EXPECT_EQ(parked.wait_for(100ms), std::future_status::timeout) << "a relay was not waited for";
  first_worker.run([&] {
    late->park(parked_as(*late));
    late.reset();
  });
  ASSERT_EQ(parked.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  const std::vector<ParkedRelay> relays = parked.get();
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].port, 8000);
  EXPECT_TRUE(relays[0].phase == RelayPhase::connecting);
  EXPECT_EQ(relays[1].port, 8002);
  EXPECT_TRUE(registry.ports().none());
}

// A request posted for a relay that has left by the time it runs reaches no later relay of that
// port (which may be another worker's, in another wait); a relay still running at the limit is
// left to end with the process.
TEST(RelayRegistryTest, ARequestReachesOnlyTheRelayItWasMadeFor) {
  RelayRegistry registry;
  asio::io_context stalled;  // not run until the test says so
  std::optional<RegisteredRelay> gone = registry.enter(8000, kOwner, stalled);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(registry.park_all(50ms).empty()) << "nothing parked within the limit";
  gone.reset();

  std::optional<RegisteredRelay> next = registry.enter(8000, kOwner, stalled);
  ASSERT_TRUE(next.has_value());
  bool interrupted = false;
  next->set_interrupt([&] { interrupted = true; });
  stalled.run();  // the request made for the relay that has gone
  EXPECT_FALSE(interrupted);
  EXPECT_TRUE(next->park_requested()) << "entered during a stop";
}

}  // namespace
}  // namespace orvane
