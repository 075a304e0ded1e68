// The user at the other end of a loopback connection, as the kernel's socket diagnostics give it:
// this process's own connections, a child's under another uid, and the ends no process holds.
#include "net/peer_uid.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "user_child.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test::Clock;
using test::Fd;

tcp::endpoint end_of(int fd, bool peer) {
  tcp::endpoint end;
  socklen_t size = static_cast<socklen_t>(end.capacity());
  if (peer ? ::getpeername(fd, end.data(), &size) : ::getsockname(fd, end.data(), &size)) {
    ADD_FAILURE() << "no address for descriptor " << fd;
    return end;
  }
  end.resize(size);
  return end;
}

// A connection of this process with itself: the listener's accepted end and the client's end.
struct Connection {
  Fd listener;
  Fd client;
  Fd accepted;
};
Connection connect_to_self(const std::string& address) {
  Connection made;
  made.listener = test::listen_tcp(address, 0);
  if (!made.listener.valid()) return made;
  made.client =
      test::connect_tcp(address, test::local_port(made.listener.get()), Clock::now() + 5s);
  made.accepted = test::accept_within(made.listener.get(), Clock::now() + 5s);
  return made;
}

TEST(PeerUidTest, SeesThisProcessAtEitherEndOfItsOwnConnection) {
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Connection connection = connect_to_self(address);
    ASSERT_TRUE(connection.accepted.valid());
    for (int fd : {connection.accepted.get(), connection.client.get()}) {
      auto identified = identify_peer(fd);
      ASSERT_TRUE(identified) << identified.error().text();
      EXPECT_EQ(identified->uid, ::getuid());
    }
  }
}

// The child makes its socket after it has switched, connects, and holds the connection until
// this side closes it. The overflow uid is found like any other, but identifies nobody.
TEST(PeerUidTest, SeesTheUidOfAChildThatSwitchedBeforeConnecting) {
  if (!test::can_switch_users()) GTEST_SKIP() << "needs root to switch a child's uid";
  for (uid_t uid : {test::kOtherUid, overflow_uid()}) {
    SCOPED_TRACE(uid);
    Fd listener = test::listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    const std::uint16_t port = test::local_port(listener.get());
    pid_t child = test::start_as_user(uid, [port] {
      int fd = test::raw_connect("127.0.0.1", port);
      if (fd < 0) return 1;
      std::size_t got = 0;
      return test::raw_read_until_closed(fd, got) ? 0 : 2;
    });
    ASSERT_GT(child, 0);
    Fd accepted = test::accept_within(listener.get(), Clock::now() + 5s);
    ASSERT_TRUE(accepted.valid());

    auto identified = identify_peer(accepted.get());
    if (uid == overflow_uid()) {
      ASSERT_FALSE(identified);
      EXPECT_EQ(identified.error().text(),
                "the other end belongs to a user outside this user namespace");
      EXPECT_FALSE(peer_has_gone(identified.error()));
    } else {
      ASSERT_TRUE(identified) << identified.error().text();
      EXPECT_EQ(identified->uid, uid);
    }
    accepted.reset();
    EXPECT_EQ(test::wait_for_child(child), 0);
  }
}

// Where no process holds the other end of a connection, or the connection asked about is not the
// one that holds its ends, the other end is gone, whatever else the kernel has near it: nothing
// at all, a listener on the asked port (which the kernel's lookup falls back to), a peer that
// closed its socket (which lingers without an owner and would read uid 0) and a peer that reset
// it (gone at once, and ours with it).
TEST(PeerUidTest, FindsTheOtherEndGoneWhereNoProcessHoldsIt) {
  Connection base = connect_to_self("127.0.0.1");
  ASSERT_TRUE(base.accepted.valid());
  const tcp::endpoint local = end_of(base.accepted.get(), false);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  struct Case {
    const char* name;
    int fd;
    tcp::endpoint remote;
  };
  // A live connection asked about with ends that are not its own.
  std::vector<Case> cases = {
      {"nothing there", base.accepted.get(), tcp::endpoint(loopback, 2)},
      {"a listener on the peer's port", base.accepted.get(), end_of(base.listener.get(), false)},
  };
  std::vector<Connection> ended;  // their accepted ends kept open, so that the 4-tuples stay unique
  for (bool reset : {false, true}) {
    ended.push_back(connect_to_self("127.0.0.1"));
    Connection& connection = ended.back();
    ASSERT_TRUE(connection.accepted.valid());
    const int accepted = connection.accepted.get();
    cases.push_back({reset ? "a peer that reset its socket" : "a peer that closed its socket",
                     accepted, end_of(accepted, true)});
    if (reset) {
      test::close_with_reset(connection.client);
    } else {
      connection.client.reset();
    }
  }
  // The close has been taken in once each accepted end reads its end (or its reset).
  for (const Connection& connection : ended) {
    pollfd ready{connection.accepted.get(), POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "a close never reached the accepted end";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AcceptedConnection asked{c.fd, c.remote};
    auto found = identify_peers(local, std::span(&asked, 1));
    ASSERT_EQ(found.size(), 1u);
    ASSERT_FALSE(found[0]) << "uid " << found[0]->uid;
    EXPECT_TRUE(peer_has_gone(found[0].error())) << found[0].error().text();
  }
  for (const Connection& connection : ended) {
    auto alone = identify_peer(connection.accepted.get());
    ASSERT_FALSE(alone);
    EXPECT_TRUE(peer_has_gone(alone.error())) << alone.error().text();
  }
}

// A client socket bound to `address`:`port` (0: any), connected to `to`; invalid on failure.
Fd connect_from(const std::string& address, std::uint16_t port, std::uint16_t to) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  const timeval wait{5, 0};  // bounds the connect
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(port);
  sockaddr_in server = from;
  server.sin_port = htons(to);
  if (!fd.valid() || ::inet_pton(AF_INET, address.c_str(), &from.sin_addr) != 1 ||
      ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr) != 1 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    return Fd();
  }
  return fd;
}

std::uint64_t inode_of(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return status.st_ino;
}

// A connection reset while it waits to be accepted, and a new one from the same address and port
// waiting behind it, accepted in one batch: both have the same 4-tuple, and the other end found
// for it is the new one's. Only the new connection is given it; the reset one's is gone.
TEST(PeerUidTest, AResetConnectionIsNotGivenTheOtherEndOfANewOneOnItsFourTuple) {
  Fd listener = test::listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(listener.valid());
  const std::uint16_t port = test::local_port(listener.get());
  Fd reset = connect_from("127.0.0.73", 0, port);
  ASSERT_TRUE(reset.valid());
  const std::uint16_t client_port = test::local_port(reset.get());
  test::close_with_reset(reset);
  Fd renewed = connect_from("127.0.0.73", client_port, port);
  ASSERT_TRUE(renewed.valid()) << "the reset client's address could not be taken again";

  std::vector<Fd> accepted;
  std::vector<AcceptedConnection> batch;
  for (int i = 0; i < 2; ++i) {
    ASSERT_GT(test::wait_fd(listener.get(), POLLIN, Clock::now() + 5s), 0);
    tcp::endpoint remote;
    socklen_t size = static_cast<socklen_t>(remote.capacity());
    Fd fd(::accept4(listener.get(), remote.data(), &size, SOCK_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << "connection " << i << " was not waiting";
    remote.resize(size);
    EXPECT_EQ(remote.port(), client_port);
    batch.push_back({fd.get(), remote});
    accepted.push_back(std::move(fd));
  }
  auto found = identify_peers(end_of(listener.get(), false), batch);
  ASSERT_EQ(found.size(), 2u);
  ASSERT_FALSE(found[0]) << "the reset connection was given inode " << found[0]->inode;
  EXPECT_TRUE(peer_has_gone(found[0].error())) << found[0].error().text();
  ASSERT_TRUE(found[1]) << found[1].error().text();
  EXPECT_EQ(found[1]->uid, ::getuid());
  EXPECT_EQ(found[1]->inode, inode_of(renewed.get()));
}

// A burst of connections accepted on one listener is asked about in one go: each gets its own
// answer, in order, whoever holds it and whether or not it is still there.
TEST(PeerUidTest, IdentifiesABurstOnOneListenerEachInItsPlace) {
  Fd listener = test::listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(listener.valid());
  const std::uint16_t port = test::local_port(listener.get());
  const bool other_user = test::can_switch_users();
  pid_t child = -1;
  std::vector<Fd> clients;
  std::vector<Fd> accepted;
  std::vector<AcceptedConnection> batch;
  std::vector<uid_t> expected;  // the owner's uid; (uid_t)-1: no answer is expected
  // The other user's connection first: a child forked later would hold copies of the others.
  for (std::size_t i = 0; i < kMaxPeersAsked; ++i) {
    if (i == 0 && other_user) {
      child = test::start_as_user(test::kOtherUid, [port] {
        int fd = test::raw_connect("127.0.0.1", port);
        std::size_t got = 0;
        return fd >= 0 && test::raw_read_until_closed(fd, got) ? 0 : 1;
      });
      expected.push_back(test::kOtherUid);
      clients.emplace_back();
    } else {
      clients.push_back(test::connect_tcp("127.0.0.1", port, Clock::now() + 5s));
      expected.push_back(::getuid());
    }
    accepted.push_back(test::accept_within(listener.get(), Clock::now() + 5s));
    ASSERT_TRUE(accepted.back().valid());
    batch.push_back({accepted.back().get(), end_of(accepted.back().get(), true)});
  }
  // One client gone (reset, so it leaves nothing behind), and one end of the other family.
  test::close_with_reset(clients[2]);
  expected[2] = static_cast<uid_t>(-1);
  pollfd ready{accepted[2].get(), POLLIN | POLLRDHUP, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  batch[9].remote = tcp::endpoint(asio::ip::make_address("::1"), batch[9].remote.port());
  expected[9] = static_cast<uid_t>(-1);

  auto found = identify_peers(end_of(listener.get(), false), batch);
  ASSERT_EQ(found.size(), batch.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    if (expected[i] == static_cast<uid_t>(-1)) {
      EXPECT_FALSE(found[i]);
      continue;
    }
    ASSERT_TRUE(found[i]) << found[i].error().text();
    EXPECT_EQ(found[i]->uid, expected[i]);
    // The same answer as one connection's own lookup.
    auto alone = identify_peer(accepted[i].get());
    ASSERT_TRUE(alone);
    EXPECT_EQ(found[i]->inode, alone->inode);
  }
  EXPECT_TRUE(peer_has_gone(found[2].error()));
  EXPECT_FALSE(peer_has_gone(found[9].error())) << "a connection asked about wrongly is not gone";
  accepted.clear();
  if (child > 0) {
    EXPECT_EQ(test::wait_for_child(child), 0);
  }
}

}  // namespace
}  // namespace orvane
