// The relay over real loopback sockets, in-process: relay set-up on a worker thread as the router
// calls it, clients on the relay ports 8000-8999, targets listening on 127.0.0.x:8083 (a distinct
// address per test, so connections left in TIME_WAIT by one test never meet the next).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.hpp"
#include "gtest/gtest.h"
#include "orvane_helper/runtime.hpp"
#include "relay/pending_relay.hpp"
#include "relay/relay_service.hpp"
#include "relay/target_connect.hpp"
#include "shares/user_shares.hpp"
#include "test_socket.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using console::Stream;
using test::ConsoleCapture;
using test::TestListener;
using test::TestSocket;

using test::kTargetPort;
// The fixed relay ports and target port, with a deadline short enough to wait out in a test.
constexpr std::chrono::milliseconds kAcceptDeadline = 2s;
const RelaySettings kRelaySettings{.first_port = 8000,
                                   .ports_end = 9000,
                                   .target_port = kTargetPort,
                                   .accept_deadline = kAcceptDeadline};

std::string connected_line(std::uint16_t port) {
  return "Client connected on proxy port " + std::to_string(port);
}
std::string disconnected_line(std::uint16_t port) {
  return "Client disconnected from proxy port " + std::to_string(port);
}

// What getaddrinfo gives this machine for `host`, as the relay asks for it.
std::vector<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        entry->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    ::inet_ntop(entry->ai_family, raw, text, sizeof text);
    addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Sends `data` in writes of random sizes, then ends the stream.
void send_in_random_pieces(TestSocket& socket, const std::string& data, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<std::size_t> piece(1, 100000);
  for (std::size_t at = 0; at < data.size();) {
    std::size_t size = std::min(piece(generator), data.size() - at);
    if (!socket.send_all(std::string_view(data).substr(at, size))) return;
    at += size;
  }
  socket.shutdown_write();
}

// While it lives, the process can make no new descriptor beyond `spare` more: the soft limit is
// lowered to just above the lowest free descriptor number (every lower one is in use), and put
// back at the end.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
    applied_ = lowest_free >= 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool applied() const { return applied_; }

 private:
  rlimit saved_{};
  bool applied_ = false;
};

// Whether a connection of this machine's to `address`:`port` waits in SYN_SENT (its first SYN
// went unanswered), within 5 s.
bool connection_attempt_waits(const std::string& address, std::uint16_t port) {
  char wanted[32];
  in_addr parsed{};
  ::inet_pton(AF_INET, address.c_str(), &parsed);
  std::snprintf(wanted, sizeof wanted, "%08X:%04X 02", parsed.s_addr, port);
  for (int attempt = 0; attempt < 250; ++attempt) {
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
      // "sl local_address rem_address st ...": the remote end, then the state.
      if (line.find(wanted) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = Runtime::build(2);
    ASSERT_TRUE(built) << built.error().text();
    runtime_ = std::move(built).value();
    relays_ = std::make_unique<RelayService>(*runtime_, shares_, kRelaySettings);
  }

  // Relay set-up as the router runs it, on a worker thread, for this process's user (the clients
  // below are its own): the port taken, and the relay launched as if its answer had been written
  // (or, without `launch`, dropped unlaunched as when the answer could not be written).
  std::optional<std::uint16_t> request_relay(std::string host, bool launch = true) {
    std::promise<std::optional<std::uint16_t>> result;
    auto future = result.get_future();
    asio::post(runtime_->next_worker(), [&] {
      auto relay = relays_->start_tcp_proxy(host, Requester{::getuid(), ::getuid()});
      if (!relay) return result.set_value(std::nullopt);
      const std::uint16_t port = relay->port();
      if (launch) std::move(*relay).launch();
      relay.reset();
      result.set_value(port);
    });
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "relay set-up did not return";
      std::abort();  // the posted job still refers to this frame
    }
    return future.get();
  }

  // Whether a request for `host` is given `port` within 2 s (each try withdrawn at once): a port
  // stays its relay's until the relay's task has ended, a moment after its last line.
  bool port_given_again(const std::string& host, int port) {
    for (int tries = 0; tries < 200; ++tries) {
      if (request_relay(host, /*launch=*/false) == port) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A relay to `host` with a client connected to it (the connected line seen).
  struct Relay {
    std::uint16_t port = 0;
    TestSocket client;
  };
  Relay open_relay(const std::string& host) {
    Relay relay;
    auto port = request_relay(host);
    if (!port) {
      ADD_FAILURE() << "no relay port";
      return relay;
    }
    relay.port = *port;
    relay.client = TestSocket::connect("127.0.0.1", *port);
    EXPECT_TRUE(relay.client.valid());
    EXPECT_TRUE(console_.wait_for(Stream::out, connected_line(*port)));
    return relay;
  }
  // A relay to a target listening on `address`:8083, with the target's end of the relay's
  // connection accepted. (Callers name its parts with references, not a structured binding,
  // which clang 14 does not let lambdas capture.)
  struct Joined {
    Relay relay;
    TestSocket target;
  };
  Joined join_relay(const std::string& address) {
    Joined joined;
    auto listener = TestListener::listen(address, kTargetPort);
    if (!listener) {
      ADD_FAILURE() << "no target listener on " << address;
      return joined;
    }
    joined.relay = open_relay(address);
    joined.target = listener->accept();
    return joined;
  }

  // Runs a coroutine on a strand of the worker context and waits (bounded) for it.
  template <typename T>
  T run_on_workers(std::function<asio::awaitable<T>()> make) {
    std::promise<T> result;
    auto future = result.get_future();
    asio::co_spawn(
        asio::make_strand(runtime_->next_worker()),
        [&]() -> asio::awaitable<void> { result.set_value(co_await make()); }, asio::detached);
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return future.get();
  }

  ConsoleCapture console_;  // made before the runtime, so it sees every line
  // This process's user runs the relays and asks for them: not rationed.
  UserShares shares_{ShareLimits{}, SubordinateIds{}, ::geteuid()};
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<RelayService> relays_;
};

TEST_F(RelayTest, CarriesMegabytesBothWaysAtOnce) {
  Joined joined = join_relay("127.0.0.11");
  Relay& relay = joined.relay;
  TestSocket& target = joined.target;
  ASSERT_TRUE(target.valid());

  const std::string up = random_bytes(6 << 20, 1);
  const std::string down = random_bytes(5 << 20, 2);
  std::thread client_writer([&] { send_in_random_pieces(relay.client, up, 3); });
  std::thread target_writer([&] { send_in_random_pieces(target, down, 4); });
  auto at_target = std::async(std::launch::async, [&] { return target.read_until_close(60s); });
  auto at_client =
      std::async(std::launch::async, [&] { return relay.client.read_until_close(60s); });
  std::string received_up = at_target.get();
  std::string received_down = at_client.get();
  client_writer.join();
  target_writer.join();

  using Hash = std::hash<std::string_view>;
  EXPECT_EQ(received_up.size(), up.size());
  EXPECT_EQ(Hash{}(received_up), Hash{}(up));
  EXPECT_EQ(received_down.size(), down.size());
  EXPECT_EQ(Hash{}(received_down), Hash{}(down));
  ASSERT_TRUE(console_.wait_for(Stream::out, disconnected_line(relay.port)));
  EXPECT_EQ(console_.out_lines(),
            (std::vector<std::string>{connected_line(relay.port), disconnected_line(relay.port)}));
}

// Whichever side ends its stream first, the other direction keeps working until it ends too.
TEST_F(RelayTest, PassesEachHalfCloseOnAndKeepsTheOtherDirection) {
  struct Case {
    const char* target_address;
    bool client_first;
  };
  for (Case c : {Case{"127.0.0.12", true}, Case{"127.0.0.13", false}}) {
    SCOPED_TRACE(c.client_first ? "client ends first" : "target ends first");
    console_.clear();
    Joined joined = join_relay(c.target_address);
    Relay& relay = joined.relay;
    TestSocket& target = joined.target;
    ASSERT_TRUE(target.valid());
    TestSocket& first = c.client_first ? relay.client : target;
    TestSocket& second = c.client_first ? target : relay.client;

    ASSERT_TRUE(first.send_all("first words"));
    first.shutdown_write();
    bool closed = false;
    EXPECT_EQ(second.read_until_close(5s, &closed), "first words");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(console_.out_lines().size() == 1) << "the relay ended after one half-close";

    ASSERT_TRUE(second.send_all("second words"));
    second.shutdown_write();
    closed = false;
    EXPECT_EQ(first.read_until_close(5s, &closed), "second words");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(console_.wait_for(Stream::out, disconnected_line(relay.port)));
    EXPECT_EQ(console_.out_lines(), (std::vector<std::string>{connected_line(relay.port),
                                                              disconnected_line(relay.port)}));
  }
}

// The target's accept queue is full, so the relay's connection attempt waits for the system's
// retry; what the client sends meanwhile must arrive complete once the target takes it.
TEST_F(RelayTest, DeliversWhatTheClientSentBeforeTheTargetConnected) {
  auto target_listener = TestListener::listen("127.0.0.14", kTargetPort, /*backlog=*/0);
  ASSERT_TRUE(target_listener);
  TestSocket queue_filler = TestSocket::connect("127.0.0.14", kTargetPort);
  ASSERT_TRUE(queue_filler.valid());

  Relay relay = open_relay("127.0.0.14");
  const std::string payload = random_bytes(300000, 5);
  auto sent = std::async(std::launch::async, [&] {
    bool ok = relay.client.send_all(payload);
    relay.client.shutdown_write();
    return ok;
  });
  // The relay's first connection attempt is dropped (the target's queue is full): it waits to
  // try again, its socket in SYN_SENT.
  ASSERT_TRUE(connection_attempt_waits("127.0.0.14", kTargetPort))
      << "the relay never tried to connect, or was let in at once";
  TestSocket filler_peer = target_listener->accept();
  ASSERT_TRUE(filler_peer.valid());
  TestSocket target = target_listener->accept(5000ms);
  ASSERT_TRUE(target.valid());
  std::string received = target.read_until_close(10s);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
}

TEST_F(RelayTest, ReportsATargetItCannotReachAndClosesTheClientUnwritten) {
  struct Case {
    std::string host;
    std::string line_start;  // the whole line when the text is fixed
    bool exact;
  };
  const std::string lookup_failed = ": failed to lookup address information: ";
  const std::vector<Case> cases = {
      {"127.0.0.15", "Failed to reach 127.0.0.15:8083: Connection refused (os error 111)", true},
      // A space makes the resolver refuse the name itself, so no query leaves the machine.
      {"no such.invalid", "Failed to reach no such.invalid:8083" + lookup_failed, false},
      {"", "Failed to reach :8083" + lookup_failed, false},
      {"127.0.0.15:9000", "Failed to reach 127.0.0.15:9000:8083" + lookup_failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("host '" + c.host + "'");
    console_.clear();
    Relay relay = open_relay(c.host);
    ASSERT_TRUE(relay.client.send_all("never read"));
    ASSERT_TRUE(console_.wait_for_count(Stream::out, 2));
    auto lines = console_.out_lines();
    if (c.exact) {
      EXPECT_EQ(lines[1], c.line_start);
    } else {
      EXPECT_EQ(lines[1].substr(0, c.line_start.size()), c.line_start);
      EXPECT_GT(lines[1].size(), c.line_start.size());
    }
    bool closed = false;
    EXPECT_EQ(relay.client.read_until_close(5s, &closed), "");
    EXPECT_TRUE(closed);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(console_.out_lines().size(), 2u) << "no further line after a failed connect";
  }
}

// Numeric IPv4, bracketed IPv6, a bare IPv6 address (looked up) and a name all reach the target.
// For the name, the target listens only on the last address the resolver gives, so any earlier
// one is refused first.
TEST_F(RelayTest, ReachesTheTargetByEveryFormOfHost) {
  std::vector<std::string> localhost = resolve("localhost");
  ASSERT_FALSE(localhost.empty());
  struct Case {
    std::string host;
    std::string listen_on;
  };
  const std::vector<Case> cases = {
      {"127.0.0.16", "127.0.0.16"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"localhost", localhost.back()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("host '" + c.host + "'");
    console_.clear();
    auto target_listener = TestListener::listen(c.listen_on, kTargetPort);
    ASSERT_TRUE(target_listener);
    Relay relay = open_relay(c.host);
    TestSocket target = target_listener->accept();
    ASSERT_TRUE(target.valid());
    ASSERT_TRUE(relay.client.send_all("ping"));
    EXPECT_EQ(target.read_exact(4), "ping");
    ASSERT_TRUE(target.send_all("pong"));
    EXPECT_EQ(relay.client.read_exact(4), "pong");
    relay.client.close();
    target.close();
    ASSERT_TRUE(console_.wait_for(Stream::out, disconnected_line(relay.port)));
    EXPECT_EQ(console_.out_lines().size(), 2u);
  }
}

// The addresses of a looked-up name are tried in order; the last failure is the one reported.
TEST_F(RelayTest, TriesTargetAddressesInOrder) {
  auto listening = TestListener::listen("127.0.0.17", kTargetPort);
  ASSERT_TRUE(listening);
  const tcp::endpoint refused(asio::ip::make_address("127.0.0.18"), kTargetPort);
  const tcp::endpoint accepting(asio::ip::make_address("127.0.0.17"), kTargetPort);
  // A link-local address without an interface is rejected by connect() itself, nothing is sent.
  const tcp::endpoint invalid(asio::ip::make_address("fe80::1"), kTargetPort);
  struct Case {
    std::vector<tcp::endpoint> addresses;
    std::string outcome;  // empty when connected
  };
  const std::vector<Case> cases = {
      {{refused, accepting}, ""},
      {{refused, invalid}, "Invalid argument (os error 22)"},
      {{invalid, refused}, "Connection refused (os error 111)"},
      {{}, "could not resolve to any address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("expecting '" + c.outcome + "'");
    auto outcome = run_on_workers<std::string>([&]() -> asio::awaitable<std::string> {
      tcp::socket connected(co_await asio::this_coro::executor);
      auto failure = co_await connect_in_order(c.addresses, connected);
      if (failure) co_return failure->text();
      co_return connected.is_open() ? "" : "connected but not open";
    });
    EXPECT_EQ(outcome, c.outcome);
    if (c.outcome.empty()) {
      EXPECT_TRUE(listening->accept(1000ms).valid());
    }
  }
}

TEST_F(RelayTest, EndsSilentlyWithoutAClientAndFreesItsPort) {
  auto started = std::chrono::steady_clock::now();
  auto port = request_relay("127.0.0.19");
  ASSERT_TRUE(port);
  // Probing by binding, not connecting: a connection would be the relay's client.
  bool rebound = false;
  while (!rebound && std::chrono::steady_clock::now() - started < kAcceptDeadline + 3s) {
    std::this_thread::sleep_for(50ms);
    rebound = TestListener::listen("127.0.0.1", *port).has_value();
  }
  ASSERT_TRUE(rebound) << "the relay kept its port";
  EXPECT_GE(std::chrono::steady_clock::now() - started, kAcceptDeadline - 100ms)
      << "the relay gave up too early";
  EXPECT_TRUE(console_.out_lines().empty());
  EXPECT_TRUE(port_given_again("127.0.0.19", *port)) << "the freed port is not given again";
}

// A relay whose answer was never written is withdrawn unlaunched: its port is free at once and
// nothing is printed.
TEST_F(RelayTest, WithdrawnRelayFreesItsPortAtOnce) {
  const std::optional<std::uint16_t> port = request_relay("127.0.0.19", /*launch=*/false);
  ASSERT_TRUE(port.has_value());
  EXPECT_TRUE(TestListener::listen("127.0.0.1", *port).has_value()) << "the port is still held";
  EXPECT_EQ(request_relay("127.0.0.19"), port) << "the port is given again";
  EXPECT_TRUE(console_.out_lines().empty());
}

// A stop may come once a relay's answer has gone out but before its connection task has launched
// it: its client knows the port, so the stop waits for that relay too and parks it.
TEST_F(RelayTest, AStopBeforeTheLaunchWaitsForTheRelayAndParksIt) {
  asio::io_context& worker = runtime_->next_worker();
  std::optional<PendingRelay> pending;
  std::promise<void> made;
  asio::post(worker, [&] {
    if (auto relay = relays_->start_tcp_proxy("127.0.0.21", Requester{::getuid(), ::getuid()})) {
      pending.emplace(std::move(*relay));
    }
    made.set_value();
  });
  ASSERT_EQ(made.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(pending.has_value());
  const std::uint16_t port = pending->port();

  auto parked = std::async(std::launch::async, [&] { return relays_->park_all(10s); });
  EXPECT_EQ(parked.wait_for(100ms), std::future_status::timeout)
      << "the stop did not wait for the relay it had not seen launched";
  std::promise<void> launched;
  asio::post(worker, [&] {
    std::move(*pending).launch();
    pending.reset();
    launched.set_value();
  });
  ASSERT_EQ(launched.get_future().wait_for(5s), std::future_status::ready);
  const std::vector<ParkedRelay> relays = parked.get();
  ASSERT_EQ(relays.size(), 1u) << "the relay was left out of the hand-over";
  EXPECT_EQ(relays[0].port, port);
  EXPECT_TRUE(relays[0].phase == RelayPhase::waiting);
}

// A relay takes one client: its listener closes as that client comes in, so a second client is
// refused at once rather than queued. The port stays the relay's own until it ends: no other
// relay is given it meanwhile, and the relay's lines name it.
TEST_F(RelayTest, RefusesASecondClientAtOnce) {
  Joined joined = join_relay("127.0.0.20");
  Relay& relay = joined.relay;
  TestSocket& target = joined.target;
  ASSERT_TRUE(target.valid());
  const auto started = std::chrono::steady_clock::now();
  int error = 0;
  EXPECT_FALSE(test::connect_tcp("127.0.0.1", relay.port, test::Clock::now() + 5s, &error).valid());
  EXPECT_EQ(error, ECONNREFUSED);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  auto other_port = request_relay("127.0.0.20");
  ASSERT_TRUE(other_port);
  EXPECT_NE(*other_port, relay.port) << "a live relay's port was given again";

  ASSERT_TRUE(relay.client.send_all("ping"));
  EXPECT_EQ(target.read_exact(4), "ping");
  relay.client.shutdown_write();
  target.close();
  EXPECT_TRUE(relay.client.read_until_close().empty());
  ASSERT_TRUE(console_.wait_for(Stream::out, disconnected_line(relay.port)));
  EXPECT_EQ(console_.out_lines(),
            (std::vector<std::string>{connected_line(relay.port), disconnected_line(relay.port)}));
  EXPECT_TRUE(port_given_again("127.0.0.20", relay.port)) << "the ended relay kept its port";
}

// The target port lies inside the relay range. A relay given that port, for a host on this
// machine, connects to its own port: with its listener no longer listening that is refused, so the
// relay ends, where it once sat forever with its target connection in its own accept queue. And a
// relay whose target connection lands on a waiting relay at that port is refused there: the
// helper's own connection is never a relay's client, whoever owns the relay, so the waiting relay
// goes on waiting for its owner, and nothing is held once the clients have gone.
TEST_F(RelayTest, ARelayOnTheTargetPortNeverHoldsItForever) {
  relays_ = std::make_unique<RelayService>(*runtime_, shares_,
                                           RelaySettings{.first_port = kTargetPort,
                                                         .ports_end = kTargetPort + 2,
                                                         .target_port = kTargetPort,
                                                         .accept_deadline = 5s});
  const std::string refused = "Failed to reach 127.0.0.1:8083: Connection refused (os error 111)";

  // Its own client, then its own port as the target.
  Relay self = open_relay("127.0.0.1");
  ASSERT_EQ(self.port, kTargetPort);
  bool closed = false;
  EXPECT_EQ(self.client.read_until_close(5s, &closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(console_.wait_for(Stream::out, refused));

  // (The port is the relay's until its task has ended, a moment after its last line.)
  ASSERT_TRUE(port_given_again("127.0.0.1", kTargetPort)) << "the port was not given back";

  // A waiting relay on the target port, reached by another relay's target connection.
  console_.clear();
  auto waiting = request_relay("127.0.0.1");
  ASSERT_EQ(waiting, kTargetPort);
  Relay reaching = open_relay("127.0.0.1");
  ASSERT_EQ(reaching.port, kTargetPort + 1);
  closed = false;
  EXPECT_EQ(reaching.client.read_until_close(5s, &closed), "");
  EXPECT_TRUE(closed);
  reaching.client.close();
  ASSERT_TRUE(console_.wait_for(Stream::out, disconnected_line(reaching.port)));
  EXPECT_TRUE(console_.wait_for(Stream::out,
                                "Refused the helper's own connection as a client on proxy port " +
                                    std::to_string(kTargetPort)));
  // The waiting relay still takes its owner's client (and then fails to reach its own port).
  TestSocket owner = TestSocket::connect("127.0.0.1", kTargetPort);
  ASSERT_TRUE(owner.valid());
  EXPECT_TRUE(console_.wait_for(Stream::out, connected_line(kTargetPort)));
  EXPECT_TRUE(console_.wait_for(Stream::out, refused));
  closed = false;
  EXPECT_EQ(owner.read_until_close(5s, &closed), "");
  EXPECT_TRUE(closed);
  owner.close();

  // Nothing is held: connecting to either port is refused, and both are given again.
  for (std::uint16_t port : {kTargetPort, static_cast<std::uint16_t>(kTargetPort + 1)}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(TestSocket::connect("127.0.0.1", port).valid());
    EXPECT_TRUE(TestListener::listen("127.0.0.1", port).has_value());
  }
  EXPECT_TRUE(port_given_again("127.0.0.1", kTargetPort));
  EXPECT_EQ(request_relay("127.0.0.1"), kTargetPort);  // waits, holding it
  EXPECT_TRUE(port_given_again("127.0.0.1", kTargetPort + 1));
}

TEST_F(RelayTest, ReportsAResetDuringCopyingAndClosesBothSides) {
  struct Case {
    const char* target_address;
    bool client_resets;
  };
  for (Case c : {Case{"127.0.0.21", true}, Case{"127.0.0.22", false}}) {
    SCOPED_TRACE(c.client_resets ? "client resets" : "target resets");
    console_.clear();
    Joined joined = join_relay(c.target_address);
    Relay& relay = joined.relay;
    TestSocket& target = joined.target;
    ASSERT_TRUE(target.valid());
    ASSERT_TRUE(relay.client.send_all("ping"));
    EXPECT_EQ(target.read_exact(4), "ping");

    TestSocket& resetting = c.client_resets ? relay.client : target;
    TestSocket& other = c.client_resets ? target : relay.client;
    resetting.reset();
    bool closed = false;
    EXPECT_EQ(other.read_until_close(5s, &closed), "");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(console_.wait_for(Stream::out, disconnected_line(relay.port)));
    EXPECT_EQ(
        console_.out_lines(),
        (std::vector<std::string>{connected_line(relay.port),
                                  "Proxy on port " + std::to_string(relay.port) +
                                      " ended with error: Connection reset by peer (os error 104)",
                                  disconnected_line(relay.port)}));
  }
}

// At process exit the runtime is torn down under live relays: their sockets close, nothing is
// printed, and the ports are free again.
TEST_F(RelayTest, StoppingTheRuntimeClosesLiveRelaysSilently) {
  Joined joined = join_relay("127.0.0.24");
  Relay& copying = joined.relay;
  TestSocket& target = joined.target;
  ASSERT_TRUE(target.valid());
  ASSERT_TRUE(copying.client.send_all("ping"));
  EXPECT_EQ(target.read_exact(4), "ping");
  auto waiting_port = request_relay("127.0.0.24");
  ASSERT_TRUE(waiting_port);

  runtime_.reset();
  bool closed = false;
  EXPECT_EQ(copying.client.read_until_close(5s, &closed), "");
  EXPECT_TRUE(closed);
  closed = false;
  EXPECT_EQ(target.read_until_close(5s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(TestListener::listen("127.0.0.1", copying.port));
  EXPECT_TRUE(TestListener::listen("127.0.0.1", *waiting_port));
  EXPECT_EQ(console_.out_lines(), std::vector<std::string>{connected_line(copying.port)});
}

// Out of descriptors, no port can be had, and the search stops at once instead of trying every
// port: the request is refused as when all ports are taken, and standard error says why, once for
// each such period.
TEST_F(RelayTest, SaysOnceWhenDescriptorsRunOutForARelayPort) {
  const std::string line = "Error opening relay port: socket: Too many open files (os error 24)";
  for (int period = 0; period < 2; ++period) {
    SCOPED_TRACE(period);
    {
      DescriptorLimit limit(0);
      ASSERT_TRUE(limit.applied());
      EXPECT_EQ(request_relay("127.0.0.25", /*launch=*/false), std::nullopt);
      EXPECT_EQ(request_relay("127.0.0.25", /*launch=*/false), std::nullopt);
    }
    ASSERT_TRUE(console_.wait_for_count(Stream::err, period + 1u));
    EXPECT_TRUE(request_relay("127.0.0.25", /*launch=*/false).has_value())
        << "no port once descriptors are free";
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(console_.err_lines(), (std::vector<std::string>{line, line}));
  EXPECT_TRUE(console_.out_lines().empty());
}

// The relay's listener took the last descriptor: its client then cannot be accepted. The relay
// says so and ends, and the client is reset.
TEST_F(RelayTest, ReportsAClientItCannotAcceptForWantOfDescriptors) {
  auto port = request_relay("127.0.0.26");
  ASSERT_TRUE(port);
  test::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    DescriptorLimit limit(0);
    ASSERT_TRUE(limit.applied());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(console_.wait_for(Stream::out, "Proxy on port " + std::to_string(*port) +
                                                   " ended with error: Too many open files (os "
                                                   "error 24)"));
  }
  TestSocket reset(std::move(client));
  bool closed = false;
  EXPECT_EQ(reset.read_until_close(5s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(console_.out_lines().size(), 1u);
  EXPECT_TRUE(port_given_again("127.0.0.26", *port)) << "the port was not given back";
}

// With every relay port held elsewhere no relay starts; the first port let go is given at once.
TEST_F(RelayTest, RefusesARelayWhileEveryPortIsHeld) {
  std::vector<std::optional<TestListener>> held;
  for (std::uint32_t port = 8000; port < 9000; ++port) {
    // A port another program holds is just as taken; only ours can be let go below.
    held.push_back(TestListener::listen("127.0.0.1", static_cast<std::uint16_t>(port)));
  }
  EXPECT_EQ(request_relay("127.0.0.23"), std::nullopt);

  auto released = std::find_if(held.begin() + 500, held.end(),
                               [](const auto& listener) { return listener.has_value(); });
  ASSERT_NE(released, held.end());
  std::uint16_t released_port = (*released)->port();
  released->reset();
  EXPECT_EQ(request_relay("127.0.0.23"), released_port);
  EXPECT_TRUE(console_.out_lines().empty());
}

}  // namespace
}  // namespace orvane
