// A relay serves only the user who asked for it, over real loopback sockets: the control server
// in-process on its test port, relays on the fixed relay ports, and requests and relay clients
// made by children that switched to another uid before they made their sockets. The helper itself
// runs as root here, so these tests are skipped elsewhere.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.hpp"
#include "net/peer_uid.hpp"
#include "test_server.hpp"
#include "test_socket.hpp"
#include "user_child.hpp"

namespace orvane::test {
namespace {

using console::Stream;

constexpr std::chrono::milliseconds kAcceptDeadline = 3s;

std::string refused_line(std::uint16_t port) {
  return "Refused a client of another user on proxy port " + std::to_string(port);
}
std::string connected_line(std::uint16_t port) {
  return "Client connected on proxy port " + std::to_string(port);
}
std::string disconnected_line(std::uint16_t port) {
  return "Client disconnected from proxy port " + std::to_string(port);
}

std::string relay_request_for(const std::string& host) {
  const std::string body = "{\"host\": \"" + host + "\"}";
  return "POST /wsproxy HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What a relay client saw, as its exit status when it is a child.
enum ClientOutcome : int {
  kServed = 0,    // its bytes came back from the echoing target
  kRefused = 10,  // its connection was closed with nothing relayed
  kNoConnection = 11,
  kOther = 12,
};

// A relay client: connects to the relay, sends "ping" and expects it back. Uses system calls
// only, so that a child may run it.
int use_relay(std::uint16_t port) {
  int fd = raw_connect("127.0.0.1", port);
  // A relay that refuses at once may reset the connection before connect() has returned: then
  // connect() itself reports the reset.
  if (fd < 0) return errno == ECONNRESET ? kRefused : kNoConnection;
  raw_send(fd, "ping", 4);  // a refused client may find its connection reset already
  char echoed[4];
  const std::size_t got = raw_read(fd, echoed, sizeof echoed);
  ::shutdown(fd, SHUT_WR);  // done: the relay passes the end on, and the target ends too
  std::size_t more = 0;
  const bool closed = raw_read_until_closed(fd, more);
  ::close(fd);
  if (got == 4 && std::memcmp(echoed, "ping", 4) == 0) return kServed;
  return got == 0 && more == 0 && closed ? kRefused : kOther;
}

// The relays' target on `address`:8083: echoes the first 4 bytes of the connections it takes and
// counts them.
class EchoTarget {
 public:
  explicit EchoTarget(const std::string& address) {
    auto listener = TestListener::listen(address, kTargetPort);
    if (!listener) {
      ADD_FAILURE() << "no target listener on " << address;
      return;
    }
    worker_ = std::thread([this, listener = std::move(*listener)]() mutable {
      while (!stop_) {
        TestSocket connection = listener.accept(100ms);
        if (!connection.valid()) continue;
        ++connections_;
        connection.send_all(connection.read_exact(4));
        connection.read_until_close();
      }
    });
  }
  ~EchoTarget() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }
  int connections() const { return connections_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread worker_;
};

class RelayOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_switch_users()) GTEST_SKIP() << "needs root to switch a child's uid";
    console_.clear();  // the server's listening line
  }

  // A relay asked for by `uid` (in a child unless it is this process's uid); its port, 0 when none
  // was granted.
  std::uint16_t request_relay_as(uid_t uid, const std::string& host) {
    const std::string request = relay_request_for(host);
    int ends[2];
    if (::pipe(ends) != 0) return 0;
    const std::uint16_t control = server_.port();
    const int status = run_as_user(uid, [&] {
      const std::uint16_t port = raw_request_relay(control, request.data(), request.size());
      return ::write(ends[1], &port, sizeof port) == sizeof port ? 0 : 1;
    });
    std::uint16_t port = 0;
    if (status != 0 || ::read(ends[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(ends[0]);
    ::close(ends[1]);
    return port;
  }

  ConsoleCapture console_;
  TestServer server_{RelaySettings{.first_port = kFirstRelayPort,
                                   .ports_end = kRelayPortsEnd,
                                   .target_port = kTargetPort,
                                   .accept_deadline = kAcceptDeadline}};
};

// Another user's client is closed unserved and the target never hears of it; the owner's client
// that comes after it within the deadline gets the relay as usual.
TEST_F(RelayOwnerTest, RefusesAnotherUsersClientAndServesTheOwnersAfterIt) {
  EchoTarget target("127.0.0.41");
  const std::uint16_t port = request_relay_as(::getuid(), "127.0.0.41");
  ASSERT_NE(port, 0);

  EXPECT_EQ(run_as_user(kOtherUid, [port] { return use_relay(port); }), kRefused);
  ASSERT_TRUE(console_.wait_for(Stream::out, refused_line(port)));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(target.connections(), 0) << "the refused client reached the target";

  EXPECT_EQ(use_relay(port), kServed);
  EXPECT_EQ(target.connections(), 1);
  ASSERT_TRUE(console_.wait_for(Stream::out, disconnected_line(port)));
  EXPECT_EQ(console_.out_lines(),
            (std::vector<std::string>{refused_line(port), connected_line(port),
                                      disconnected_line(port)}));
  EXPECT_TRUE(console_.err_lines().empty());
}

// The owner is whoever asked, not the user the helper runs as: a request and a client of one
// other user are served, and the helper's own user is refused that user's relay.
TEST_F(RelayOwnerTest, TheRelayBelongsToTheUserWhoAskedNotToTheHelpersUser) {
  struct Case {
    const char* target_address;
    uid_t client;
    int outcome;
  };
  const Case cases[] = {
      {"127.0.0.42", kOtherUid, kServed},
      {"127.0.0.43", ::getuid(), kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    console_.clear();
    EchoTarget target(c.target_address);
    const std::string request = relay_request_for(c.target_address);
    const std::uint16_t control = server_.port();
    std::uint16_t port = 0;
    int outcome = -1;
    if (c.client == kOtherUid) {
      // One child asks for the relay and uses it; it passes the port on through a pipe.
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      outcome = run_as_user(kOtherUid, [&]() -> int {
        const std::uint16_t granted = raw_request_relay(control, request.data(), request.size());
        if (::write(ends[1], &granted, sizeof granted) != sizeof granted) return kOther;
        return granted == 0 ? kOther : use_relay(granted);
      });
      if (::read(ends[0], &port, sizeof port) != sizeof port) port = 0;
      ::close(ends[0]);
      ::close(ends[1]);
    } else {
      port = request_relay_as(kOtherUid, c.target_address);
      outcome = use_relay(port);
    }
    ASSERT_NE(port, 0);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(target.connections(), c.outcome == kServed ? 1 : 0);
    ASSERT_TRUE(console_.wait_for_count(Stream::out, c.outcome == kServed ? 2 : 1));
    const std::vector<std::string> lines = console_.out_lines();
    if (c.outcome == kServed) {
      ASSERT_TRUE(console_.wait_for(Stream::out, disconnected_line(port)));
      EXPECT_EQ(console_.out_lines(),
                (std::vector<std::string>{connected_line(port), disconnected_line(port)}));
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{refused_line(port)});
    }
  }
}

// A requester whose user the helper cannot name (here the overflow uid, as every other user
// reads under a user namespace) is given no relay: the usual 503, and one line on standard error.
TEST_F(RelayOwnerTest, GivesNoRelayToARequesterWhoseUserCannotBeKnown) {
  const std::string request = relay_request_for("127.0.0.44");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::uint16_t control = server_.port();
  EXPECT_EQ(run_as_user(overflow_uid(),
                        [&] {
                          char answer[2048];
                          const std::size_t got = raw_ask_for_relay(
                              control, request.data(), request.size(), answer, sizeof answer);
                          return ::write(ends[1], answer, got) == static_cast<ssize_t>(got) ? 0 : 1;
                        }),
            0);
  ::close(ends[1]);
  std::string answer;
  char piece[512];
  for (ssize_t n; (n = ::read(ends[0], piece, sizeof piece)) > 0;) answer.append(piece, n);
  ::close(ends[0]);

  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"success\": false}")) << answer;
  ASSERT_TRUE(console_.wait_for_count(Stream::err, 1));
  EXPECT_EQ(console_.err_lines(),
            std::vector<std::string>{"Refused a relay: cannot tell which user asked (the other end "
                                     "belongs to a user outside this user namespace)"});
  EXPECT_TRUE(console_.out_lines().empty());
  EXPECT_TRUE(port_bindable(kFirstRelayPort)) << "a relay port was taken";
}

// Another user connecting in a loop costs one line per relay, and the relay still ends at its
// deadline, counted from its start: the refused clients neither restart it nor keep the relay.
TEST_F(RelayOwnerTest, ALoopOfRefusedClientsGetsOneLineAndNoMoreTime) {
  EchoTarget target("127.0.0.45");
  const auto started = Clock::now();
  const std::uint16_t port = request_relay_as(::getuid(), "127.0.0.45");
  ASSERT_NE(port, 0);

  // Connects until shortly before the deadline (at most 5000 times); the exit status says how
  // many were refused (up to 250), or 255 when one was not.
  const auto stop_at = started + kAcceptDeadline - 300ms;
  const int refused = run_as_user(kOtherUid, [port, stop_at] {
    int count = 0;
    for (int i = 0; i < 5000 && Clock::now() < stop_at; ++i) {
      if (use_relay(port) != kRefused) return 255;
      ++count;
    }
    return count < 250 ? count : 250;
  });
  ASSERT_NE(refused, 255) << "a client of another user was not refused";
  ASSERT_GE(refused, 2) << "the looping child did not end, or hardly connected";

  bool ended = false;
  while (!ended && Clock::now() < started + kAcceptDeadline + 1s) {
    std::this_thread::sleep_for(20ms);
    ended = port_bindable(port);
  }
  EXPECT_TRUE(ended) << "the relay outlived its deadline";
  EXPECT_EQ(target.connections(), 0);
  EXPECT_EQ(console_.out_lines(), std::vector<std::string>{refused_line(port)});
}

}  // namespace
}  // namespace orvane::test
