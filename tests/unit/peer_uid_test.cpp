// The user at the other end of a loopback connection, as the kernel's socket diagnostics give it:
// this process's own connections, a child's under another uid, and the ends no process holds.
#include "net/peer_uid.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
      auto looked_up = lookup_peer_uid(end_of(fd, false), end_of(fd, true));
      ASSERT_TRUE(looked_up) << looked_up.error().text();
      EXPECT_EQ(*looked_up, ::getuid());
      auto identified = identify_peer_user(fd);
      ASSERT_TRUE(identified) << identified.error().text();
      EXPECT_EQ(*identified, ::getuid());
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

    auto looked_up = lookup_peer_uid(end_of(accepted.get(), false), end_of(accepted.get(), true));
    ASSERT_TRUE(looked_up) << looked_up.error().text();
    EXPECT_EQ(*looked_up, uid);
    auto identified = identify_peer_user(accepted.get());
    if (uid == overflow_uid()) {
      ASSERT_FALSE(identified);
      EXPECT_EQ(identified.error().text(),
                "the other end belongs to a user outside this user namespace");
    } else {
      ASSERT_TRUE(identified) << identified.error().text();
      EXPECT_EQ(*identified, uid);
    }
    accepted.reset();
    EXPECT_EQ(test::wait_for_child(child), 0);
  }
}

// Where no process holds a socket with the asked 4-tuple, the lookup fails, whatever else the
// kernel has near it: nothing at all, a listener on the asked port (which the kernel's lookup
// falls back to), a peer that closed its socket (which lingers without an owner and would read
// uid 0) and a peer that reset it (gone at once).
TEST(PeerUidTest, FailsWhereNoProcessHoldsTheOtherEnd) {
  Fd listener = test::listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(listener.valid());
  const tcp::endpoint listening = end_of(listener.get(), false);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  struct Case {
    const char* name;
    tcp::endpoint local;
    tcp::endpoint remote;
  };
  std::vector<Case> cases = {
      {"nothing there", tcp::endpoint(loopback, 1), tcp::endpoint(loopback, 2)},
      {"a listener on the peer's port", tcp::endpoint(loopback, 1), listening},
  };
  std::vector<Fd> accepted_ends;  // kept open, so that their 4-tuples stay unique
  for (bool reset : {false, true}) {
    Connection connection = connect_to_self("127.0.0.1");
    ASSERT_TRUE(connection.accepted.valid());
    const int accepted = connection.accepted.get();
    cases.push_back({reset ? "a peer that reset its socket" : "a peer that closed its socket",
                     end_of(accepted, false), end_of(accepted, true)});
    if (reset) {
      test::close_with_reset(connection.client);
    } else {
      connection.client.reset();
    }
    accepted_ends.push_back(std::move(connection.accepted));
  }
  // The close has been taken in once each accepted end reads its end (or its reset).
  for (const Fd& end : accepted_ends) {
    pollfd ready{end.get(), POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "a close never reached the accepted end";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto looked_up = lookup_peer_uid(c.local, c.remote);
    EXPECT_FALSE(looked_up) << "uid " << *looked_up;
  }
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
  std::vector<tcp::endpoint> remotes;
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
    remotes.push_back(end_of(accepted.back().get(), true));
  }
  // One client gone (reset, so it leaves nothing behind), and one end of the other family.
  test::close_with_reset(clients[2]);
  expected[2] = static_cast<uid_t>(-1);
  pollfd ready{accepted[2].get(), POLLIN | POLLRDHUP, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  remotes[9] = tcp::endpoint(asio::ip::make_address("::1"), remotes[9].port());
  expected[9] = static_cast<uid_t>(-1);

  auto found = identify_peers(end_of(listener.get(), false), remotes);
  ASSERT_EQ(found.size(), remotes.size());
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
  accepted.clear();
  if (child > 0) {
    EXPECT_EQ(test::wait_for_child(child), 0);
  }
}

}  // namespace
}  // namespace orvane
