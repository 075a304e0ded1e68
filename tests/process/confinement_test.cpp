// The built binary runs confined and still does its whole job: it starts with no_new_privs, its
// system-call filter and no capabilities (the test runs as root), answers every control request,
// and relays to a target named by address, by a name in /etc/hosts, and by a name a name server
// answers over UDP and over TCP. The test runs itself
// again in private network and mount namespaces, where it owns 127.0.0.1:53, /etc/hosts and
// /etc/resolv.conf.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "answering_name_server.hpp"
#include "confinement_expectation.hpp"
#include "helper_process.hpp"
#include "private_namespaces.hpp"
#include "test_socket.hpp"
#include "user_child.hpp"

namespace orvane::test {
namespace {

std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      auto value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return {};
}

// The first line of an answer to `request` on a new control connection.
std::string status_line_of(const std::string& request) {
  TestSocket control = TestSocket::connect("127.0.0.1", kControlPort);
  if (!control.send_all(request)) return {};
  std::string answer = control.read_until("\r\n", 3000ms);
  return answer.substr(0, answer.find("\r\n"));
}

// Asks for a relay to `host`, and carries bytes both ways through it to `target`.
void relay_through(const std::string& host, TestListener& target) {
  SCOPED_TRACE("relay to " + host);
  int port = request_relay(host);
  ASSERT_GE(port, kFirstRelayPort);
  ASSERT_LT(port, kRelayPortsEnd);
  TestSocket client = TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_TRUE(client.valid());
  TestSocket upstream = target.accept();
  ASSERT_TRUE(upstream.valid()) << "the relay never reached its target";
  ASSERT_TRUE(client.send_all("to the target via " + host));
  EXPECT_EQ(upstream.read_exact(18 + host.size()), "to the target via " + host);
  ASSERT_TRUE(upstream.send_all("to the page"));
  EXPECT_EQ(client.read_exact(11), "to the page");
}

struct Transport {
  const char* what;
  const char* resolver_options;
};

void PrintTo(const Transport& t, std::ostream* out) { *out << t.what; }

class ConfinedHelper : public ::testing::TestWithParam<Transport> {};

TEST_P(ConfinedHelper, AnswersAndRelaysByAddressHostsFileAndNameServer) {
  ORVANE_RUN_IN_PRIVATE_NAMESPACES();

  ASSERT_TRUE(bring_loopback_up());
  ASSERT_TRUE(mount_over("/etc/hosts",
                         "127.0.0.1 localhost\n"
                         "127.0.0.72 hosts-target.orvane-test.example\n"));
  ASSERT_TRUE(mount_over("/etc/resolv.conf", std::string("nameserver 127.0.0.1\n"
                                                         "options timeout:5 attempts:1 ") +
                                                 GetParam().resolver_options + "\n"));
  AnsweringNameServer name_server(
      std::map<std::string, std::string>{{"dns-target.orvane-test.example", "127.0.0.73"}});
  ASSERT_TRUE(name_server.listening()) << "127.0.0.1:53 is taken";
  std::vector<TestListener> targets;
  for (const char* address : {"127.0.0.71", "127.0.0.72", "127.0.0.73"}) {
    auto target = TestListener::listen(address, kTargetPort);
    ASSERT_TRUE(target.has_value()) << address;
    targets.push_back(std::move(*target));
  }

  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_out_line(kListening));
  EXPECT_EQ(status_field(helper.pid(), "NoNewPrivs"), "1");
  // Its system-call filter is loaded (2: SECCOMP_MODE_FILTER), and no capability is left.
  EXPECT_EQ(status_field(helper.pid(), "Seccomp"), "2");
  EXPECT_EQ(status_field(helper.pid(), "CapEff"), "0000000000000000");

  EXPECT_EQ(status_line_of("GET / HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line_of("GET /version HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line_of("OPTIONS /wsproxy HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line_of("GET /elsewhere HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line_of("POST /wsproxy HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}"),
            "HTTP/1.1 400 Bad Request");

  relay_through("127.0.0.71", targets[0]);
  relay_through("hosts-target.orvane-test.example", targets[1]);
  relay_through("dns-target.orvane-test.example", targets[2]);
  bool over_tcp = std::string(GetParam().resolver_options).find("use-vc") != std::string::npos;
  EXPECT_GT(over_tcp ? name_server.tcp_queries() : name_server.udp_queries(), 0);

  // A name that does not exist fails as it does unconfined.
  int port = request_relay("missing.orvane-test.example");
  ASSERT_GT(port, 0);
  TestSocket client = TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(port));
  bool closed = false;
  client.read_until_close(5000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(helper.wait_for_lines(
      [](const std::vector<std::string>& out, const std::vector<std::string>&) {
        for (const auto& line : out) {
          if (line.rfind("Failed to reach missing.orvane-test.example:8083: ", 0) == 0) return true;
        }
        return false;
      },
      5000ms));

  helper.signal(SIGTERM);
  // Under the sanitizers this includes the leak check at exit, which must still work confined.
  EXPECT_EQ(helper.wait_exit(), 0);
  // A fully confined start prints nothing on standard error; a kernel without every rule gets the
  // one line that says so.
  EXPECT_EQ(helper.err_lines(), expected_err_lines());
}

INSTANTIATE_TEST_SUITE_P(NameServer, ConfinedHelper,
                         ::testing::Values(Transport{"udp", ""}, Transport{"tcp", "use-vc"}),
                         [](const ::testing::TestParamInfo<Transport>& row) {
                           return std::string(row.param.what);
                         });

// Who owns which subordinate uids is read from /etc/subuid as the helper starts, after it has
// confined itself: the file is within what it may read, and a relay asked for from a subordinate
// uid counts against its owner's share (125 relays pending or live).
TEST(ConfinedHelperShares, ASubordinateUidCountsForTheOwnerOfItsRange) {
  if (::access("/etc/subuid", F_OK) != 0) {
    GTEST_SKIP() << "this system has no /etc/subuid to put a stand-in over";
  }
  if (!can_switch_users()) GTEST_SKIP() << "needs root to switch a child's uid";
  ORVANE_RUN_IN_PRIVATE_NAMESPACES();

  ASSERT_TRUE(bring_loopback_up());
  ASSERT_TRUE(mount_over("/etc/subuid", "23456:300000:65536\n"));
  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_out_line(kListening));

  const std::string body = "{\"host\": \"127.0.0.74\"}";
  const std::string request =
      "POST /wsproxy HTTP/1.1\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  // The owner takes its whole share (nobody connects, so the relays stay pending), then one of
  // its subordinate uids asks for one more.
  EXPECT_EQ(run_as_user(23456,
                        [&] {
                          int granted = 0;
                          for (int i = 0; i < 125; ++i) {
                            granted += raw_request_relay(kControlPort, request.data(),
                                                         request.size()) != 0;
                          }
                          return granted == 125 ? 0 : 1;
                        }),
            0)
      << "the owner did not get its 125 relays";
  EXPECT_EQ(
      run_as_user(300001,
                  [&] {
                    return raw_request_relay(kControlPort, request.data(), request.size()) == 0 ? 0
                                                                                                : 1;
                  }),
      0)
      << "a subordinate uid got a relay beyond its owner's share";
  EXPECT_TRUE(helper.wait_for_out_line("Refusing relays of user 23456: it holds its share of 125"));

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.err_lines(), expected_err_lines());
}

}  // namespace
}  // namespace orvane::test
