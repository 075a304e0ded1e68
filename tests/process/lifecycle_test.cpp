// The built helper as a process: its console lines, signals, exit statuses and start-up edge cases.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>
#include <vector>

#include "helper_process.hpp"
#include "test_socket.hpp"

namespace orvane::test {
namespace {

const std::string kListening = "Orvane helper listening on http://127.0.0.1:45510";
const std::string kShutdown = "Shutdown signal received, stopping Orvane helper";
const std::string kGetRoot = "GET / HTTP/1.1\r\nhost: x\r\n\r\n";

// GET "/" on a fresh connection; true when the root text comes back.
bool answers_root() {
  TestSocket client = TestSocket::connect("127.0.0.1", 45510);
  if (!client.valid() || !client.send_all(kGetRoot)) return false;
  return client.read_until("Orvane helper", 3000ms).find("\r\n\r\nOrvane helper") !=
         std::string::npos;
}

struct Signal {
  int number;
  const char* what;
};
void PrintTo(const Signal& signal, std::ostream* os) { *os << signal.what; }

class StopSignal : public ::testing::TestWithParam<Signal> {};

TEST_P(StopSignal, PrintsShutdownLineAndExitsZero) {
  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_out_line(kListening));
  helper.signal(GetParam().number);
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.out_lines(), (std::vector<std::string>{kListening, kShutdown}));
  EXPECT_TRUE(helper.err_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, StopSignal,
                         ::testing::Values(Signal{SIGTERM, "SIGTERM"}, Signal{SIGINT, "SIGINT"}),
                         [](const auto& row) { return std::string(row.param.what); });

TEST(Lifecycle, SecondSignalWhileStoppingIsAbsorbed) {
  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_out_line(kListening));
  helper.signal(SIGTERM);
  helper.signal(SIGINT);
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.out_lines(), (std::vector<std::string>{kListening, kShutdown}));
}

TEST(Lifecycle, SecondInstanceFailsWithAddrInUseAndFirstKeepsRunning) {
  HelperProcess first;
  ASSERT_TRUE(first.wait_for_out_line(kListening));

  HelperProcess second;
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_TRUE(second.out_lines().empty());
  EXPECT_EQ(second.err_lines(),
            (std::vector<std::string>{
                "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }"}));

  EXPECT_FALSE(first.wait_exit(200ms).has_value());
  EXPECT_TRUE(answers_root());
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(Lifecycle, RunsWithStandardOutputClosed) {
  HelperProcessOptions options;
  options.close_stdout = true;
  HelperProcess helper(options);
  // No listening line can be seen; the server answering shows it started.
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    answered = answers_root();
    if (!answered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(answered);
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_TRUE(helper.err_lines().empty());
}

TEST(Lifecycle, RestartsAtOnceWhileOldConnectionsAreInTimeWait) {
  {
    HelperProcess helper;
    ASSERT_TRUE(helper.wait_for_out_line(kListening));
    // Connections the helper closes first leave TIME_WAIT entries on port 45510.
    std::vector<TestSocket> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(TestSocket::connect("127.0.0.1", 45510));
      ASSERT_TRUE(clients.back().send_all(kGetRoot));
      clients.back().read_until("Orvane helper", 3000ms);
    }
    helper.signal(SIGTERM);
    ASSERT_EQ(helper.wait_exit(), 0);
  }
  HelperProcess again;
  EXPECT_TRUE(again.wait_for_out_line(kListening));
  EXPECT_TRUE(answers_root());
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST(Lifecycle, SurvivesDescriptorExhaustionAndServesAgainAfterwards) {
  HelperProcessOptions options;
  options.open_files = 48;
  HelperProcess helper(options);
  ASSERT_TRUE(helper.wait_for_out_line(kListening));

  // More idle connections than the helper has descriptors for: accepting starts failing.
  std::vector<TestSocket> clients;
  for (int i = 0; i < 80; ++i) clients.push_back(TestSocket::connect("127.0.0.1", 45510));
  auto line = helper.wait_for_err_prefix("Error accepting connection: ");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Error accepting connection: Too many open files (os error 24)");
  // Several retries fail during this wait (the pause doubles from 5 ms): still one line for the
  // whole episode, not one per failed accept.
  EXPECT_FALSE(helper.wait_exit(300ms).has_value());
  int accept_lines = 0;
  for (const auto& l : helper.err_lines()) accept_lines += l.rfind("Error accepting", 0) == 0;
  EXPECT_EQ(accept_lines, 1);

  clients.clear();
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    answered = answers_root();
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(helper.wait_exit(0ms).has_value());
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
}

}  // namespace
}  // namespace orvane::test
