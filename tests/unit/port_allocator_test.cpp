// The port allocator over real sockets. The tests use ports 27300-27399 (below the ephemeral
// range, away from the relay ports that wire tests use at the same time).
#include "relay/port_allocator.hpp"

#include <fcntl.h>
#include <sys/socket.h>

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

std::optional<std::uint16_t> port_of(const std::optional<asio::ip::tcp::acceptor>& listener) {
  if (!listener) return std::nullopt;
  return listener->local_endpoint().port();
}

class PortAllocatorTest : public ::testing::Test {
 protected:
  std::optional<asio::ip::tcp::acceptor> allocate(std::uint16_t start, std::uint16_t end) {
    return get_available_port(context_, start, end);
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
  std::vector<std::vector<asio::ip::tcp::acceptor>> held(kThreads);
  std::vector<int> absent(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (auto listener = get_available_port(context_, start, end)) {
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
}

}  // namespace
}  // namespace orvane
