// The port allocator over real sockets. The tests use ports 27300-27429 (below the ephemeral
// range, away from the relay ports that wire tests use at the same time).
#include "relay/port_allocator.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_socket.hpp"

namespace orvane {
namespace {

using test::TestListener;
using test::TestSocket;

constexpr std::uint16_t kBase = 27300;

// The listener found, or nullopt; a search stopped by an error fails the test. The port's entry
// goes into `kept` when given, else it is dropped (the port no longer the registry's).
std::optional<asio::ip::tcp::acceptor> listener_of(Result<std::optional<AvailablePort>> found,
                                                   std::vector<RegisteredRelay>* kept = nullptr) {
  if (!found) {
    ADD_FAILURE() << "search failed: " << found.error().text();
    return std::nullopt;
  }
  if (!found.value()) return std::nullopt;
  EXPECT_EQ(found.value()->listener.local_endpoint().port(), found.value()->relay.port());
  if (kept) kept->push_back(std::move(found.value()->relay));
  return std::move(found.value()->listener);
}

std::optional<std::uint16_t> port_of(const std::optional<asio::ip::tcp::acceptor>& listener) {
  if (!listener) return std::nullopt;
  return listener->local_endpoint().port();
}

class PortAllocatorTest : public ::testing::Test {
 protected:
  // A search on a registry of its own: what it finds is held by its listener alone.
  std::optional<asio::ip::tcp::acceptor> allocate(std::uint16_t start, std::uint16_t end) {
    RelayRegistry fresh;
    return listener_of(get_available_port(context_, start, end, fresh));
  }
  asio::io_context context_;
};

TEST_F(PortAllocatorTest, GivesTheLowestFreePortAsALiveLoopbackListener) {
  auto listener = allocate(kBase, kBase + 10);
  ASSERT_TRUE(listener);
  auto local = listener->local_endpoint();
  EXPECT_EQ(local.address().to_string(), "127.0.0.1");
  EXPECT_EQ(local.port(), kBase);
  int fd = listener->native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int reuse = 0;
  socklen_t size = sizeof reuse;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &size), 0);
  EXPECT_EQ(reuse, 1);
  EXPECT_TRUE(TestSocket::connect("127.0.0.1", kBase).valid()) << "not listening";

  // Held by the first listener, the port is not given again.
  EXPECT_EQ(port_of(allocate(kBase, kBase + 10)), kBase + 1);
}

TEST_F(PortAllocatorTest, SkipsPortsOthersListenOnAtLoopbackOrWildcard) {
  struct Case {
    const char* address;
    bool takes_the_port;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"0.0.0.0", true}, {"127.0.0.2", false}};
  std::uint16_t start = kBase + 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto other = TestListener::listen(c.address, start);
    ASSERT_TRUE(other);
    EXPECT_EQ(port_of(allocate(start, start + 5)), c.takes_the_port ? start + 1 : start);
    start += 5;
  }
}

TEST_F(PortAllocatorTest, GivesAFreedPortAgain) {
  const std::uint16_t start = kBase + 30;
  auto first = allocate(start, start + 5);
  auto second = allocate(start, start + 5);
  ASSERT_EQ(port_of(first), start);
  ASSERT_EQ(port_of(second), start + 1);
  first.reset();
  EXPECT_EQ(port_of(allocate(start, start + 5)), start);
}

// A relay that has ended leaves its connections in TIME_WAIT on the port; that must not keep
// the port from the next relay.
TEST_F(PortAllocatorTest, CountsAPortWithOnlyTimeWaitConnectionsAsFree) {
  const std::uint16_t start = kBase + 40;
  {
    auto listener = allocate(start, start + 5);
    ASSERT_EQ(port_of(listener), start);
    TestSocket client = TestSocket::connect("127.0.0.1", start);
    ASSERT_TRUE(client.valid());
    auto accepted = listener->accept();
    accepted.close();  // the relay's side closes first and is left in TIME_WAIT
    EXPECT_TRUE(client.read_until_close().empty());
  }
  EXPECT_EQ(port_of(allocate(start, start + 5)), start);
}

TEST_F(PortAllocatorTest, GivesNothingForAnEmptyRange) {
  EXPECT_FALSE(allocate(kBase + 50, kBase + 50));
  EXPECT_FALSE(allocate(kBase + 51, kBase + 50));
}

// Callers racing on several threads each get a port of their own while the range has room, and
// nothing once it is full.
TEST_F(PortAllocatorTest, NeverGivesOnePortTwiceToConcurrentCallers) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  const std::uint16_t start = kBase + 60;
  const std::uint16_t end = start + kThreads * kPerThread;
  RelayRegistry registry;
  std::vector<std::vector<asio::ip::tcp::acceptor>> held(kThreads);
  std::vector<std::vector<RegisteredRelay>> entries(kThreads);
  std::vector<int> absent(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (auto listener =
                listener_of(get_available_port(context_, start, end, registry), &entries[t])) {
          held[t].push_back(std::move(*listener));
        } else {
          ++absent[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::uint16_t> ports;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(absent[t], 0) << "thread " << t;
    for (auto& listener : held[t]) ports.insert(listener.local_endpoint().port());
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_FALSE(allocate(start, end)) << "the range is full";
  for (std::uint16_t port : ports) EXPECT_TRUE(registry.ports().test(port));
}

// A claimed port belongs to a live relay even once that relay has closed its listener: it is never
// given to another search meanwhile, and is given again once released.
TEST_F(PortAllocatorTest, PassesOverClaimedPortsWhetherBoundOrNot) {
  const std::uint16_t start = kBase + 110;
  RelayRegistry registry;
  std::vector<RegisteredRelay> first_entry, second_entry;
  auto first = listener_of(get_available_port(context_, start, start + 5, registry), &first_entry);
  ASSERT_EQ(port_of(first), start);
  EXPECT_TRUE(registry.ports().test(start));
  first->close();  // the relay's client is in: the port is no longer bound
  EXPECT_EQ(
      port_of(listener_of(get_available_port(context_, start, start + 5, registry), &second_entry)),
      start + 1);
  first_entry.clear();  // the first relay ends
  EXPECT_EQ(port_of(listener_of(get_available_port(context_, start, start + 5, registry))), start);
}

// Out of descriptors, every port would fail the same way: the search stops at the first failure
// and says why, rather than reporting a full range.
TEST_F(PortAllocatorTest, StopsAtADescriptorShortage) {
  const std::uint16_t start = kBase + 120;
  asio::ip::tcp::acceptor reactor_made_first(context_);  // as on a worker that has served a request
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  RelayRegistry registry;
  std::optional<Result<std::optional<AvailablePort>>> with_one_left, with_none_left;
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free + 1);  // exactly one more descriptor
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  with_one_left.emplace(get_available_port(context_, start, start + 10, registry));
  with_none_left.emplace(get_available_port(context_, start, start + 10, registry));
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(*with_one_left);
  ASSERT_TRUE(with_one_left->value());
  EXPECT_EQ(with_one_left->value()->relay.port(), start);
  ASSERT_FALSE(*with_none_left);
  EXPECT_EQ(with_none_left->error().code(), EMFILE);
  EXPECT_EQ(registry.ports().count(), 1u) << "a failed search left an entry";
}

}  // namespace
}  // namespace orvane
