// The console against the built binary: a standard output that nobody reads holds up neither the
// service nor a stop, and lines lost meanwhile are counted; text a peer chose stays on one line.
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "confinement_expectation.hpp"
#include "helper_process.hpp"
#include "test_socket.hpp"

namespace orvane::test {
namespace {

// Opens `count` relays to 127.0.0.1:8083, where nothing listens, and uses each at once: two
// lines apiece ("Client connected ...", "Failed to reach ..."). False when the control server
// stops answering.
bool make_relay_lines(int count) {
  TestSocket control = TestSocket::connect("127.0.0.1", 45510);
  for (int i = 0; i < count; ++i) {
    int port = request_relay(control, "127.0.0.1");
    if (port == 0) {
      ADD_FAILURE() << "relay request " << i << " got no port";
      return false;
    }
    TestSocket client = TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(port));
    client.read_until_close(3000ms);  // the relay closes it once the target has refused
  }
  return true;
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; }));
}

TEST(Console, UnreadStandardOutputHoldsUpNeitherServiceNorStop) {
  HelperProcess helper({}, StdoutPipe{.bytes = 4096, .held = true});
  ASSERT_TRUE(wait_until_serving());

  // Far more lines than the pipe and the console's queue hold together.
  constexpr int kRelays = 800;
  ASSERT_TRUE(make_relay_lines(kRelays));
  EXPECT_TRUE(answers_root());

  // Read again: what was queued comes out, then one line counts what was lost.
  helper.hold_stdout(false);
  static const std::regex dropped_line("Dropped (\\d+) console lines while output was blocked");
  std::size_t dropped = 0;
  std::vector<std::string> lines;
  for (int i = 0; i < 300 && dropped == 0; ++i) {
    helper.wait_for_out_line("-", 20ms);
    lines = helper.out_lines();
    for (const auto& line : lines) {
      std::smatch match;
      if (std::regex_match(line, match, dropped_line)) dropped = std::stoul(match[1]);
    }
  }
  ASSERT_GT(dropped, 0u) << lines.size() << " lines read, no dropped-lines line";
  EXPECT_EQ(count_prefix(lines, "Dropped "), 1u);
  // Every line is either written or counted.
  const std::size_t expected = 1 + 2 * kRelays;
  for (int i = 0; i < 200 && lines.size() - 1 + dropped < expected; ++i) {
    helper.wait_for_out_line("-", 20ms);
    lines = helper.out_lines();
  }
  EXPECT_EQ(lines.front(), kListening);
  EXPECT_EQ(lines.size() - 1 + dropped, expected);

  // Blocked again, now for a stop: the shutdown line cannot be written, yet the stop is on time.
  helper.hold_stdout(true);
  ASSERT_TRUE(make_relay_lines(100));
  EXPECT_TRUE(answers_root());
  // Before, the signal watcher blocked on its line and the process never ended. The bound leaves
  // room for the sanitizers' exit checks on a loaded machine; the stop itself takes far less.
  auto asked = std::chrono::steady_clock::now();
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(5000ms), 0);
  auto took = std::chrono::steady_clock::now() - asked;
  std::cout << "stop with standard output blocked took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(helper.err_lines(), expected_err_lines());
}

// A host a page chose appears in exactly one escaped line, whatever it holds.
TEST(Console, PeerTextCannotForgeLinesOrReachTheTerminal) {
  struct Case {
    const char* what;
    std::string host_json;
    std::string shown;  // the host as the line shows it
  };
  const std::vector<Case> cases = {
      {"forged line", "x\\nClient connected on proxy port 8999\\r\\nz",
       "x\\nClient connected on proxy port 8999\\r\\nz"},
      {"escape sequence", "\\u001b[31m", "\\u{1b}[31m"},
      {"C1 control", "a\\u009bb", "a\\u{9b}b"},  // the body reader refuses broken UTF-8
  };
  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_out_line(kListening));
  TestSocket control = TestSocket::connect("127.0.0.1", 45510);
  std::size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int port = request_relay(control, c.host_json);
    ASSERT_GT(port, 0);
    TestSocket client = TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(port));
    ASSERT_TRUE(client.valid());
    bool closed = false;
    client.read_until_close(10000ms, &closed);
    EXPECT_TRUE(closed);
    ++failures;
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && count_prefix(lines, "Failed to reach ") < failures; ++i) {
      helper.wait_for_out_line("-", 20ms);
      lines = helper.out_lines();
    }
    ASSERT_EQ(count_prefix(lines, "Failed to reach "), failures);
    const std::string& line = *std::find_if(lines.rbegin(), lines.rend(), [](const auto& l) {
      return l.rfind("Failed to reach ", 0) == 0;
    });
    EXPECT_EQ(line.rfind("Failed to reach " + c.shown, 0), 0u) << line;
    EXPECT_NE(line.find(":8083: failed to lookup address information: "), std::string::npos)
        << line;
  }
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
  auto lines = helper.out_lines();
  // Listening, two lines per relay, shutdown: nothing forged in between, no control byte.
  EXPECT_EQ(lines.size(), 2 + 2 * cases.size());
  EXPECT_EQ(count_prefix(lines, "Client connected on proxy port 8999"), 0u);
  for (const auto& line : lines) {
    EXPECT_EQ(std::count_if(line.begin(), line.end(),
                            [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
              0)
        << line;
  }
}

// "127.0.0.3\0.elsewhere.example" once reached 127.0.0.3: the address stopped at the NUL.
TEST(Console, HostWithNulIsAnUnknownNameAndNeverConnected) {
  auto target = TestListener::listen("127.0.0.3", 8083);
  ASSERT_TRUE(target.has_value());
  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_out_line(kListening));
  TestSocket control = TestSocket::connect("127.0.0.1", 45510);
  int port = request_relay(control, "127.0.0.3\\u0000.elsewhere.example");
  ASSERT_GT(port, 0);
  TestSocket client = TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_TRUE(client.valid());
  const std::string failed = "Failed to reach 127.0.0.3\\u{0}.elsewhere.example:8083: " +
                             std::string("failed to lookup address information: ") +
                             ::gai_strerror(EAI_NONAME);
  EXPECT_TRUE(helper.wait_for_out_line(failed)) << helper.out_lines().back();
  EXPECT_FALSE(target->accept(500ms).valid()) << "the helper connected to 127.0.0.3";
  bool closed = false;
  client.read_until_close(3000ms, &closed);
  EXPECT_TRUE(closed);
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
}

}  // namespace
}  // namespace orvane::test
