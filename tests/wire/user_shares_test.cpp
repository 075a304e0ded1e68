// No user can deny the helper to another: one user at its share of control connections, of grown
// heads or of relays is refused only that, with one line, while another user is served. The
// server runs in-process as root (whose own requests are never rationed), with small shares so
// that children of two other uids reach them quickly; a subordinate uid counts for its owner.
// Skipped without root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.hpp"
#include "eventually.hpp"
#include "loopback.hpp"
#include "test_server.hpp"
#include "test_socket.hpp"
#include "user_child.hpp"

namespace orvane::test {
namespace {

using console::Stream;
using namespace std::chrono_literals;

constexpr uid_t kVictim = kOtherUid;  // 12345
constexpr uid_t kAttacker = 23456;
constexpr uid_t kAttackersRange = 200000;  // its subordinate uids: 200000 to 265535
constexpr std::uint16_t kFirstPort = 8400;

constexpr ShareLimits kShares{.connections = 40,
                              .connections_per_user = 8,
                              .relays_per_user = 3,
                              .head_bytes_per_user = std::size_t{1} << 20,
                              .console_burst = 5,
                              .console_lines_per_second = 1};

const char kGetRoot[] = "GET / HTTP/1.1\r\n\r\n";

enum Outcome : int { kAnswered = 0, kTurnedAway = 10, kNoConnection = 11 };

// A pipe whose ends are closed with it.
struct Pipe {
  Pipe() { valid = ::pipe(ends) == 0; }
  ~Pipe() {
    for (int& end : ends) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }
  void close_write() {
    ::close(ends[1]);
    ends[1] = -1;
  }
  int ends[2] = {-1, -1};
  bool valid = false;
};

// GET / on a new connection, with system calls alone (a child may run it): whether the answer's
// status line came.
int get_root(std::uint16_t control) {
  int fd = raw_connect("127.0.0.1", control);
  // A connection turned away at once may be reset before connect() has returned.
  if (fd < 0) return errno == ECONNRESET ? kTurnedAway : kNoConnection;
  raw_send(fd, kGetRoot, sizeof kGetRoot - 1);
  char status[15];
  const std::size_t got = raw_read(fd, status, sizeof status);
  ::close(fd);
  return got == sizeof status && std::memcmp(status, "HTTP/1.1 200 OK", 15) == 0 ? kAnswered
                                                                                 : kTurnedAway;
}

class UserSharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_switch_users()) GTEST_SKIP() << "needs root to switch a child's uid";
    console_.clear();  // the server's listening line
  }

  // A child of `uid` that opens `count` control connections, each sending `each`, says through
  // `ready` how many it opened and holds them until `release` closes. With `answered`, a
  // connection counts once its answer's status line has come (so the server holds it). Its pid;
  // it exits with 0.
  pid_t hold_connections(uid_t uid, int count, const std::string& each, bool answered, Pipe& ready,
                         Pipe& release) {
    const std::uint16_t control = server_.port();
    return start_as_user(uid, [&, control, count, answered] {
      ::close(release.ends[1]);  // its own copy, or the release would never come
      int opened = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = raw_connect("127.0.0.1", control);
        if (fd < 0) break;
        raw_send(fd, each.data(), each.size());
        char status[15];
        if (answered && (raw_read(fd, status, sizeof status) != sizeof status ||
                         std::memcmp(status, "HTTP/1.1 200 OK", 15) != 0)) {
          break;
        }
        ++opened;
      }
      if (::write(ready.ends[1], &opened, sizeof opened) != sizeof opened) return 1;
      char byte;
      while (::read(release.ends[0], &byte, 1) > 0) {
      }
      return 0;
    });
  }

  int opened(Pipe& ready) {
    int count = -1;
    if (::read(ready.ends[0], &count, sizeof count) != sizeof count) return -1;
    return count;
  }

  int get_root_as(uid_t uid) {
    const std::uint16_t control = server_.port();
    return run_as_user(uid, [control] { return get_root(control); });
  }

  // A relay asked for by `uid`: the port it was granted, 0 when it was refused.
  std::uint16_t relay_as(uid_t uid, const std::string& host = "127.0.0.61") {
    const std::string body = "{\"host\": \"" + host + "\"}";
    const std::string request =
        "POST /wsproxy HTTP/1.1\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    Pipe result;
    const std::uint16_t control = server_.port();
    const int status = run_as_user(uid, [&] {
      const std::uint16_t port = raw_request_relay(control, request.data(), request.size());
      return ::write(result.ends[1], &port, sizeof port) == sizeof port ? 0 : 1;
    });
    std::uint16_t port = 0;
    if (status != 0 || ::read(result.ends[0], &port, sizeof port) != sizeof port) port = 0;
    return port;
  }

  std::size_t lines_starting(Stream stream, const std::string& start) {
    std::size_t count = 0;
    for (const auto& line : stream == Stream::out ? console_.out_lines() : console_.err_lines()) {
      count += line.rfind(start, 0) == 0;
    }
    return count;
  }

  static std::string subordinate_file() {
    static const std::string path = [] {
      std::string name = ::testing::TempDir() + "orvane-subuid";
      std::ofstream(name) << "# owner:first:count\n"
                          << kAttacker << ":" << kAttackersRange << ":65536\n";
      return name;
    }();
    return path;
  }

  ConsoleCapture console_;
  TestServer server_{RelaySettings{.first_port = kFirstPort,
                                   .ports_end = kFirstPort + 20,
                                   .target_port = kTargetPort,
                                   .accept_deadline = std::chrono::seconds(5)},
                     kShares, subordinate_file()};
};

// The attacker holds its share of connections, partly from its subordinate uids, which count as
// its own: its next connection, from either, is turned away, with one line; the victim is served.
TEST_F(UserSharesTest, ConnectionsBeyondAUsersShareAreTurnedAwayForItAlone) {
  Pipe ready, release;
  ASSERT_TRUE(ready.valid && release.valid);
  pid_t own = hold_connections(kAttacker, 4, kGetRoot, true, ready, release);
  ASSERT_EQ(opened(ready), 4);
  pid_t subordinate = hold_connections(kAttackersRange + 7, 4, kGetRoot, true, ready, release);
  ASSERT_EQ(opened(ready), 4);

  EXPECT_EQ(get_root_as(kAttacker), kTurnedAway);
  EXPECT_EQ(get_root_as(kAttackersRange + 9), kTurnedAway);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get_root_as(kVictim), kAnswered);
  EXPECT_NE(relay_as(kVictim), 0) << "the victim got no relay";
  EXPECT_EQ(get_root(server_.port()), kAnswered) << "the helper's own user was turned away";
  // The helper may say so only after the client has seen the outcome.
  EXPECT_TRUE(console_.wait_for(
      Stream::out, "Refusing control connections of user 23456: it holds its share of 8"));
  EXPECT_EQ(lines_starting(Stream::out, "Refusing control connections of user "), 1u);

  release.close_write();
  EXPECT_EQ(wait_for_child(own), 0);
  EXPECT_EQ(wait_for_child(subordinate), 0);
  // Once let go, the attacker is served again.
  EXPECT_TRUE(eventually([&] { return get_root_as(kAttacker) == kAnswered; }, 1000ms));
}

// Relays pending and live count together: with one of its three live and two waiting, the
// attacker's fourth is refused with the usual 503, the victim still gets one, and so does the
// attacker once its live relay has ended.
TEST_F(UserSharesTest, RelaysBeyondAUsersShareAreRefusedForItAlone) {
  auto target = TestListener::listen("127.0.0.61", kTargetPort);
  ASSERT_TRUE(target.has_value());
  std::vector<std::uint16_t> held;
  for (int i = 0; i < 3; ++i) held.push_back(relay_as(kAttacker));
  for (std::uint16_t port : held) ASSERT_NE(port, 0);

  // The attacker joins its first relay and holds the connection until released.
  Pipe ready, release;
  ASSERT_TRUE(ready.valid && release.valid);
  const std::uint16_t first = held.front();
  const pid_t client = start_as_user(kAttacker, [&, first] {
    ::close(release.ends[1]);
    const int fd = raw_connect("127.0.0.1", first);
    const int joined = fd >= 0 && raw_send(fd, "x", 1) ? 1 : 0;
    if (::write(ready.ends[1], &joined, sizeof joined) != sizeof joined) return 1;
    char byte;
    while (::read(release.ends[0], &byte, 1) > 0) {
    }
    return joined == 1 ? 0 : 1;
  });
  ASSERT_EQ(opened(ready), 1);
  TestSocket upstream = target->accept();
  ASSERT_TRUE(upstream.valid());
  EXPECT_EQ(upstream.read_exact(1), "x");

  EXPECT_EQ(relay_as(kAttackersRange + 1), 0) << "a subordinate uid got a fourth relay";
  EXPECT_EQ(relay_as(kAttacker), 0);
  EXPECT_NE(relay_as(kVictim), 0);
  const std::string refusing = "Refusing relays of user 23456: it holds its share of 3";
  EXPECT_TRUE(console_.wait_for(Stream::out, refusing));
  EXPECT_EQ(lines_starting(Stream::out, refusing), 1u);

  // Its client leaves, then the target, the live relay ends, and its share has room again.
  release.close_write();
  EXPECT_EQ(wait_for_child(client), 0);
  upstream.read_until_close();
  upstream.close();
  ASSERT_TRUE(console_.wait_for(Stream::out,
                                "Client disconnected from proxy port " + std::to_string(first)));
  EXPECT_TRUE(eventually([&] { return relay_as(kAttacker) != 0; }, 2000ms));
}

// Unfinished heads that outgrew their first buffer: once the attacker's hold its share, its next
// long head is answered 431, while the victim's long head is still read and answered.
TEST_F(UserSharesTest, LongHeadsBeyondAUsersShareAreRefusedForItAlone) {
  // Each grows its connection's buffer to 256 KiB (248 KiB charged): four pass the 1 MiB share.
  const std::string unfinished = "GET / HTTP/1.1\r\nx-filler: " + std::string(200000, 'a');
  Pipe ready, release;
  ASSERT_TRUE(ready.valid && release.valid);
  pid_t holder = hold_connections(kAttacker, 6, unfinished, false, ready, release);
  ASSERT_EQ(opened(ready), 6);
  ASSERT_TRUE(console_.wait_for(Stream::err, "Error serving connection: message head is too large"))
      << "no long head of the attacker's was refused";
  const std::string refusing =
      "Refusing long request heads of user 23456: they hold its share of 1048576 bytes";
  EXPECT_TRUE(console_.wait_for(Stream::out, refusing));
  EXPECT_EQ(lines_starting(Stream::out, refusing), 1u);

  const std::string long_head =
      "GET / HTTP/1.1\r\nx-filler: " + std::string(300000, 'b') + "\r\n\r\n";
  const std::uint16_t control = server_.port();
  EXPECT_EQ(run_as_user(kVictim,
                        [&] {
                          int fd = raw_connect("127.0.0.1", control);
                          if (fd < 0) return int{kNoConnection};
                          raw_send(fd, long_head.data(), long_head.size());
                          char status[15];
                          const std::size_t got = raw_read(fd, status, sizeof status);
                          ::close(fd);
                          return got == sizeof status &&
                                         std::memcmp(status, "HTTP/1.1 200 OK", 15) == 0
                                     ? int{kAnswered}
                                     : int{kTurnedAway};
                        }),
            kAnswered);
  release.close_write();
  EXPECT_EQ(wait_for_child(holder), 0);
}

// A user's console lines are rationed: a burst of failing relays prints the burst, and the next
// line after a pause first says how many were left out. The victim's lines are printed meanwhile.
TEST_F(UserSharesTest, AUsersConsoleLinesAreRationed) {
  // Relays that nobody connects to print nothing; ones whose client comes and whose target is not
  // there print three lines each (connected, failed to reach, and nothing else).
  const std::uint16_t control = server_.port();
  const std::string body = "{\"host\": \"127.0.0.62\"}";
  const std::string request =
      "POST /wsproxy HTTP/1.1\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  auto failing_relay = [&](uid_t uid) {
    return run_as_user(uid, [&] {
      const std::uint16_t port = raw_request_relay(control, request.data(), request.size());
      if (port == 0) return 1;
      int fd = raw_connect("127.0.0.1", port);
      if (fd < 0) return 1;
      std::size_t got = 0;
      raw_read_until_closed(fd, got);
      ::close(fd);
      return 0;
    });
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(failing_relay(kAttacker), 0);
  EXPECT_EQ(failing_relay(kVictim), 0);
  const std::string failed = "Failed to reach 127.0.0.62:8083: ";
  // Each relay prints two lines: twelve of the attacker's, of which its burst and what its ration
  // grew meanwhile are printed; the victim's two all are.
  ASSERT_TRUE(console_.wait_for_count(Stream::out, 7));
  std::this_thread::sleep_for(300ms);
  const std::size_t printed = lines_starting(Stream::out, failed) +
                              lines_starting(Stream::out, "Client connected on proxy port ") - 2;
  EXPECT_GE(printed, 5u);
  EXPECT_LT(printed, 12u);
  // A pause gives it a line again, and the count of what was left out comes first.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(failing_relay(kAttacker), 0);
  EXPECT_TRUE(console_.wait_for(
      Stream::out, "Left out " + std::to_string(12 - printed) + " console lines of user 23456"));
}

// While a relay lives, its port is its own: no other program, of any user and with either reuse
// option, can bind it to catch the owner's next connection, and a second client is refused at
// once. Once the relay has ended, the port is free again.
TEST_F(UserSharesTest, ALiveRelaysPortCannotBeTaken) {
  auto target = TestListener::listen("127.0.0.63", kTargetPort);
  ASSERT_TRUE(target.has_value());
  const std::uint16_t port = relay_as(::getuid(), "127.0.0.63");
  ASSERT_NE(port, 0);
  TestSocket client = TestSocket::connect("127.0.0.1", port);
  ASSERT_TRUE(client.valid());
  TestSocket upstream = target->accept();
  ASSERT_TRUE(upstream.valid());

  struct Squat {
    const char* address;
    int option;  // 0, SO_REUSEADDR or SO_REUSEPORT
  };
  for (Squat squat : {Squat{"127.0.0.1", SO_REUSEADDR}, Squat{"127.0.0.1", SO_REUSEPORT},
                      Squat{"0.0.0.0", SO_REUSEADDR}, Squat{"127.0.0.1", 0}}) {
    SCOPED_TRACE(std::string(squat.address) + " option " + std::to_string(squat.option));
    EXPECT_EQ(run_as_user(kAttacker,
                          [&] {
                            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                            int on = 1;
                            if (squat.option != 0)
                              ::setsockopt(fd, SOL_SOCKET, squat.option, &on, sizeof on);
                            sockaddr_in address{};
                            address.sin_family = AF_INET;
                            address.sin_port = htons(port);
                            ::inet_pton(AF_INET, squat.address, &address.sin_addr);
                            const int bound =
                                ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                            const int error = errno;
                            ::close(fd);
                            return bound == 0 ? 1 : error == EADDRINUSE ? 0 : 2;
                          }),
              0)
        << "another user bound the live relay's port";
  }
  EXPECT_FALSE(TestSocket::connect("127.0.0.1", port).valid()) << "a second client got in";

  ASSERT_TRUE(client.send_all("ping"));
  EXPECT_EQ(upstream.read_exact(4), "ping");
  client.close();
  upstream.close();
  ASSERT_TRUE(console_.wait_for(Stream::out,
                                "Client disconnected from proxy port " + std::to_string(port)));
  EXPECT_TRUE(eventually([&] { return port_bindable(port); }, 1000ms))
      << "the ended relay kept its port";
}

}  // namespace
}  // namespace orvane::test
