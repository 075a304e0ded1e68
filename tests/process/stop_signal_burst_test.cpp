// Late stop signals against the built binary: once the first SIGTERM has started a stop, further
// SIGTERMs and SIGINTs, sent every millisecond or two until the process has gone, are absorbed on
// whichever thread they land, also while the exit waits for a console that nobody reads.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.hpp"
#include "row_name.hpp"
#include "test_socket.hpp"

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;

bool answers_root() {
  TestSocket client = TestSocket::connect("127.0.0.1", 45510, 1000ms);
  if (!client.valid() || !client.send_all("GET / HTTP/1.1\r\nhost: x\r\n\r\n", 1000ms)) {
    return false;
  }
  return client.read_until("Orvane helper", 1000ms).find("\r\n\r\nOrvane helper") !=
         std::string::npos;
}

bool wait_until_serving() {
  for (int i = 0; i < 200; ++i) {
    if (answers_root()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// Relays to 127.0.0.1:8083, where nothing listens, each used at once: the lookup pool and the
// console writer get work, and standard output two lines per relay.
void use_relays(int count) {
  TestSocket control = TestSocket::connect("127.0.0.1", 45510);
  for (int i = 0; i < count; ++i) {
    int port = request_relay(control, "127.0.0.1");
    ASSERT_NE(port, 0) << "relay request " << i;
    TestSocket client = TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(port));
    client.read_until_close(3000ms);
  }
}

// Requests on new connections, some left open, until `stop` or the helper stops answering.
void keep_loading(const std::atomic<bool>& stop) {
  std::vector<TestSocket> open;
  for (int i = 0; i < 2000 && !stop; ++i) {
    TestSocket client = TestSocket::connect("127.0.0.1", 45510, 200ms);
    if (!client.valid() || !client.send_all("GET / HTTP/1.1\r\nhost: x\r\n\r\n", 200ms)) return;
    if (i % 4 == 0 && open.size() < 200) open.push_back(std::move(client));
  }
}

struct Case {
  const char* what;
  bool stdout_unread;  // a pipe nobody reads: the exit waits for the console as long as it may
  int rounds;
};
void PrintTo(const Case& row, std::ostream* os) { *os << row.what; }

class LateStopSignals : public ::testing::TestWithParam<Case> {};

TEST_P(LateStopSignals, AreAbsorbedUntilTheProcessHasExitedWithStatusZero) {
  const Case& row = GetParam();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> gap_us(1000, 2000);
  for (int round = 0; round < row.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HelperProcess helper({}, StdoutPipe{.bytes = 4096, .held = row.stdout_unread});
    ASSERT_TRUE(wait_until_serving());
    // A burst first: the memory-trim thread, lookup threads and, for the unread pipe, far more
    // lines than it holds.
    use_relays(row.stdout_unread ? 60 : 10);
    std::atomic<bool> stop_loading{false};
    std::thread load([&] { keep_loading(stop_loading); });
    std::this_thread::sleep_for(20ms);

    helper.signal(SIGTERM);
    const auto deadline = Clock::now() + 10s;
    int sent = 0;
    while (helper.running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
      helper.signal(sent++ % 2 == 0 ? SIGINT : SIGTERM);
    }
    stop_loading = true;
    load.join();
    // -2 or -15 here: a late signal ended the process by its default action.
    EXPECT_EQ(helper.wait_exit(1000ms), 0) << "after " << sent << " late signals";
    EXPECT_EQ(helper.err_lines(), std::vector<std::string>{});
    if (!row.stdout_unread) {
      auto out = helper.out_lines();
      EXPECT_EQ(
          std::count(out.begin(), out.end(), "Shutdown signal received, stopping Orvane helper"),
          1);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, LateStopSignals,
                         ::testing::Values(Case{"output read", false, 8},
                                           Case{"output a pipe nobody reads", true, 4}),
                         [](const auto& row) { return row_name(row.param.what); });

}  // namespace
}  // namespace orvane::test
