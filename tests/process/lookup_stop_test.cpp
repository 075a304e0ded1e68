// A stop while relays wait for name lookups that never end, against the built binary. The test
// runs itself again in private network and mount namespaces, where it owns 127.0.0.1:53 (a name
// server that never answers) and /etc/resolv.conf (bind-mounted over with one of its own).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "confinement_expectation.hpp"
#include "helper_process.hpp"
#include "private_namespaces.hpp"
#include "silent_name_server.hpp"
#include "test_socket.hpp"

namespace orvane::test {
namespace {

struct NameServerCase {
  const char* what;
  const char* options;  // resolv.conf options besides the time limits
};

void PrintTo(const NameServerCase& c, std::ostream* out) { *out << c.what; }

class StopDuringLookups : public ::testing::TestWithParam<NameServerCase> {};

TEST_P(StopDuringLookups, ExitsAtOnceWhateverTheNameServerDoes) {
  ORVANE_RUN_IN_PRIVATE_NAMESPACES();

  ASSERT_TRUE(bring_loopback_up());
  SilentNameServer name_server;
  ASSERT_TRUE(name_server.listening()) << "127.0.0.1:53 is taken";
  // Long time limits: every lookup is still waiting when the stop comes, however slow the run.
  ASSERT_TRUE(mount_over("/etc/resolv.conf",
                         std::string("nameserver 127.0.0.1\nsearch orvane-test.example\n"
                                     "options timeout:30 attempts:3 ") +
                             GetParam().options + "\n"));

  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_out_line(kListening));
  const std::vector<std::string> labels = {"hang-1", "hang-2", "hang-3"};
  std::vector<TestSocket> clients;
  for (const auto& label : labels) {
    int port = request_relay(label + ".orvane-test.example");
    ASSERT_GT(port, 0);
    clients.push_back(TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(clients.back().valid());
  }
  ASSERT_TRUE(name_server.wait_for_queries(labels, 5000ms)) << "not every lookup reached the "
                                                               "name server";

  auto asked = std::chrono::steady_clock::now();
  helper.signal(SIGTERM);
  // Before, this took 9.7 s over UDP and never ended over TCP. The bound leaves room for the
  // sanitizers' exit checks on a loaded machine; the stop itself takes far less.
  std::optional<int> status = helper.wait_exit(3000ms);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  ASSERT_TRUE(status) << "still running " << took.count() << " ms after SIGTERM";
  EXPECT_EQ(*status, 0);
  std::cout << GetParam().what << ": exit " << took.count() << " ms after SIGTERM\n";
  EXPECT_TRUE(helper.wait_for_out_line(kShutdown, 0ms));
  // Under the sanitizers, a lookup that touched freed memory would have reported it here.
  EXPECT_EQ(helper.err_lines(), expected_err_lines());
  for (auto& client : clients) {
    bool closed = false;
    client.read_until_close(2000ms, &closed);
    EXPECT_TRUE(closed);
  }
}

INSTANTIATE_TEST_SUITE_P(NameServers, StopDuringLookups,
                         ::testing::Values(NameServerCase{"udp_never_answers", ""},
                                           NameServerCase{"tcp_accepts_never_answers", "use-vc"}),
                         [](const ::testing::TestParamInfo<NameServerCase>& row) {
                           return std::string(row.param.what);
                         });

}  // namespace
}  // namespace orvane::test
