// A stop under a service manager that keeps descriptors (systemd's store, played by the test's
// StandInStore) hands the relays over to the next start: a live relay goes on with no byte lost
// or repeated, a granted one still waits for its owner alone, and each relay's lines are printed
// once across the two processes. Only a complete hand-over resumes: what a helper that did not
// stop in order left behind is closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "confinement_expectation.hpp"
#include "helper_process.hpp"
#include "loopback.hpp"
#include "stand_in_store.hpp"
#include "test_socket.hpp"
#include "user_child.hpp"

namespace orvane::test {
namespace {

const char kTargetAddress[] = "127.0.0.2";
const std::string kTargetHost = "127.0.0.2";

std::string port_line(const std::string& text, int port) { return text + std::to_string(port); }

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The control listener, held by the test as a socket unit's manager holds it, and a helper started
// on it with the store as its manager; `stored` are passed after it, as the manager passes them.
HelperProcessOptions under_store(const Fd& control, StandInStore& store,
                                 const std::vector<std::pair<std::string, int>>& stored = {}) {
  HelperProcessOptions options;
  options.passed_fds = {control.get()};
  options.passed_fd_names = {"orvane-helper.socket"};
  for (const auto& [name, fd] : stored) {
    options.passed_fds.push_back(fd);
    options.passed_fd_names.push_back(name);
  }
  options.environment = {store.environment()};
  return options;
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.valid());
    control = listen_tcp("127.0.0.1", kControlPort);
    ASSERT_TRUE(control.valid());
    auto listening = TestListener::listen(kTargetAddress, 8083);
    ASSERT_TRUE(listening.has_value());
    target.emplace(std::move(*listening));
  }

  // A live relay on `helper`: its port, the client's end and the target's.
  struct LiveRelay {
    int port = 0;
    TestSocket client, upstream;
  };
  LiveRelay live_relay() {
    LiveRelay relay;
    relay.port = request_relay(kTargetHost);
    if (relay.port <= 0) return relay;
    relay.client = TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(relay.port));
    relay.upstream = target->accept();
    return relay;
  }

  StandInStore store;
  Fd control;
  std::optional<TestListener> target;
};

TEST_F(HandOver, LiveAndGrantedRelaysGoOnInTheNextProcess) {
  auto first = std::make_unique<HelperProcess>(under_store(control, store));
  ASSERT_TRUE(first->wait_for_out_line(kListening));

  // A live relay, with bytes both ways before the stop.
  auto [live, client, upstream] = live_relay();
  ASSERT_TRUE(upstream.valid());
  ASSERT_TRUE(client.send_all("up-1|"));
  ASSERT_EQ(upstream.read_exact(5), "up-1|");
  ASSERT_TRUE(upstream.send_all("down-1|"));
  ASSERT_EQ(client.read_exact(7), "down-1|");
  // A relay granted, its client still to come.
  const int granted = request_relay(kTargetHost);
  ASSERT_GT(granted, 0);

  // Bytes on their way as the stop comes, and while no helper runs.
  ASSERT_TRUE(client.send_all(std::string(100'000, 'a')));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait_exit(), 0);
  ASSERT_TRUE(client.send_all("up-2|"));
  ASSERT_TRUE(upstream.send_all("down-2|"));
  EXPECT_EQ(count_of(first->out_lines(), "Handing 2 relays over to the next start"), 1u);
  EXPECT_GE(store.barriers(), 1u);
  const std::vector<std::string> names = store.names();
  for (const std::string& name :
       {port_line("relay-", live) + "-listener", port_line("relay-", live) + "-client",
        port_line("relay-", live) + "-target", port_line("relay-", granted) + "-listener",
        std::string("relay-state-0")}) {
    EXPECT_EQ(count_of(names, name), 1u) << name;
  }
  EXPECT_EQ(names.back(), "relay-state-0");  // stored last: what makes the hand-over complete

  HelperProcess second(under_store(control, store, store.stored()));
  ASSERT_TRUE(second.wait_for_out_line(kListening));
  EXPECT_EQ(count_of(second.out_lines(), "Resumed 2 relays handed over by the previous helper"),
            1u);
  // Out of the store as soon as they are taken.
  EXPECT_TRUE(store.wait_for_names([](const auto& left) { return left.empty(); }));

  // Every byte once, in order.
  EXPECT_EQ(upstream.read_exact(100'000 + 5, 10000ms), std::string(100'000, 'a') + "up-2|");
  EXPECT_EQ(client.read_exact(7), "down-2|");
  ASSERT_TRUE(client.send_all("up-3|"));
  EXPECT_EQ(upstream.read_exact(5), "up-3|");

  // The granted relay still serves its owner alone.
  if (can_switch_users()) {
    const auto port = static_cast<std::uint16_t>(granted);
    pid_t other = start_as_user(kOtherUid, [port] {
      int fd = raw_connect("127.0.0.1", port);
      std::size_t got = 0;
      const bool refused = fd < 0 || (raw_read_until_closed(fd, got) && got == 0);
      if (fd >= 0) ::close(fd);
      return refused ? 0 : 1;
    });
    EXPECT_EQ(wait_for_child(other), 0);
  }
  TestSocket late = TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(granted));
  TestSocket late_upstream = target->accept();
  ASSERT_TRUE(late_upstream.valid());
  ASSERT_TRUE(late.send_all("late|"));
  EXPECT_EQ(late_upstream.read_exact(5), "late|");

  // The live relay ends in the second process, which says so once.
  client.shutdown_write();
  EXPECT_EQ(upstream.read_until_close(), "");
  upstream.close();
  EXPECT_EQ(client.read_until_close(), "");
  EXPECT_TRUE(second.wait_for_out_line(port_line("Client disconnected from proxy port ", live)));

  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(), 0);
  std::vector<std::string> all = first->out_lines();
  for (const auto& line : second.out_lines()) all.push_back(line);
  EXPECT_EQ(count_of(all, port_line("Client connected on proxy port ", live)), 1u);
  EXPECT_EQ(count_of(all, port_line("Client disconnected from proxy port ", live)), 1u);
  EXPECT_EQ(count_of(all, port_line("Client connected on proxy port ", granted)), 1u);
  EXPECT_EQ(first->err_lines(), expected_err_lines());
  EXPECT_EQ(second.err_lines(), expected_err_lines());
}

// The next start finds the relays' descriptors but not the state that makes a hand-over complete
// (its writer died while storing, or a start that had read it died): it cannot know which bytes of
// those streams were lost, so it closes them rather than resume them.
TEST_F(HandOver, WhatIsLeftWithoutACompleteStateIsClosed) {
  auto first = std::make_unique<HelperProcess>(under_store(control, store));
  ASSERT_TRUE(first->wait_for_out_line(kListening));
  auto [live, client, upstream] = live_relay();
  ASSERT_TRUE(upstream.valid());
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait_exit(), 0);

  // A start takes the complete hand-over and dies before it could store anything; the manager
  // still has what it passed (as when the removal did not reach it).
  std::vector<std::pair<std::string, Fd>> kept;
  for (const auto& [name, fd] : store.stored()) kept.emplace_back(name, Fd(::dup(fd)));
  {
    HelperProcess second(under_store(control, store, store.stored()));
    ASSERT_TRUE(second.wait_for_out_line(kListening));
    second.signal(SIGKILL);
    ASSERT_EQ(second.wait_exit(), -SIGKILL);
  }
  std::vector<std::pair<std::string, int>> left;
  for (const auto& [name, fd] : kept) left.emplace_back(name, fd.get());
  HelperProcess third(under_store(control, store, left));
  ASSERT_TRUE(third.wait_for_out_line(kListening));
  kept.clear();
  EXPECT_TRUE(third.wait_for_out_line(
      "Closed 3 descriptors left by a previous helper that did not hand them over in order"));
  // Both ends see the relay end; nothing is relayed any more.
  bool closed = false;
  (void)client.read_until_close(5000ms, &closed);
  EXPECT_TRUE(closed);
  closed = false;
  (void)upstream.read_until_close(5000ms, &closed);
  EXPECT_TRUE(closed);
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0);
}

// A store may hand back thousands of descriptors (the units let it keep 4,096, and a manager may
// pass more): the start takes them all, resumes what the state names, closes the rest with its
// line and serves. Descriptor numbers past the open-files limit are named but not there.
TEST_F(HandOver, ThousandsOfStoredDescriptorsAreTakenAndTheHelperServes) {
  ASSERT_GE(raise_open_files_limit(), 8192u) << "the test passes 3,000 descriptors and more";
  auto first = std::make_unique<HelperProcess>(under_store(control, store));
  ASSERT_TRUE(first->wait_for_out_line(kListening));
  auto [live, client, upstream] = live_relay();
  ASSERT_TRUE(upstream.valid());
  constexpr int kGranted = 20;
  for (int i = 0; i < kGranted; ++i) ASSERT_GT(request_relay(kTargetHost), 0);
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait_exit(), 0);

  // What the store kept, and 3,000 strays beside it: sockets under relay names the state does not
  // know, as a store of an older helper, or one whose state went missing, would hand them.
  constexpr int kStrays = 3000;
  std::vector<Fd> strays;
  std::vector<std::pair<std::string, int>> passed = store.stored();
  for (int i = 0; i < kStrays; ++i) {
    strays.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(strays.back().valid());
    passed.emplace_back("relay-" + std::to_string(20000 + i % 500) + "-client",
                        strays.back().get());
  }
  HelperProcess second(under_store(control, store, passed));
  ASSERT_TRUE(second.wait_for_out_line(kListening, 30000ms));
  EXPECT_TRUE(second.wait_for_out_line("Resumed " + std::to_string(kGranted + 1) +
                                       " relays handed over by the previous helper"));
  EXPECT_TRUE(second.wait_for_out_line("Closed " + std::to_string(kStrays) +
                                       " descriptors left by a previous helper that did not hand "
                                       "them over in order"));
  EXPECT_TRUE(answers_root());
  ASSERT_TRUE(client.send_all("after|"));
  EXPECT_EQ(upstream.read_exact(6), "after|");
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.err_lines(), expected_err_lines());
}

// Started by hand, with no manager to keep them, a stop ends the relays as it always has.
TEST_F(HandOver, WithoutAManagerAStopEndsTheRelays) {
  control.reset();  // the helper binds the port itself
  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_out_line(kListening));
  auto [live, client, upstream] = live_relay();
  ASSERT_TRUE(upstream.valid());
  helper.signal(SIGTERM);
  ASSERT_EQ(helper.wait_exit(), 0);
  bool closed = false;
  (void)client.read_until_close(5000ms, &closed);
  EXPECT_TRUE(closed);
  for (const auto& line : helper.out_lines()) EXPECT_EQ(line.find("Handing"), std::string::npos);
}

}  // namespace
}  // namespace orvane::test
