// The built helper as a process: its console lines, signals, exit statuses and start-up edge cases.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "confinement_expectation.hpp"
#include "helper_process.hpp"
#include "row_name.hpp"
#include "server/accept_errors.hpp"
#include "test_socket.hpp"

namespace orvane::test {
namespace {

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
  EXPECT_EQ(helper.err_lines(), expected_err_lines());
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
  EXPECT_EQ(second.err_lines(), expected_err_lines({kControlPortTaken}));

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
  EXPECT_TRUE(wait_until_serving());
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.err_lines(), expected_err_lines());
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

// The journal takes a leading "<3>" as the line's priority (and strips it): error lines carry it
// when standard error is the journal, that is when JOURNAL_STREAM names that very stream, and
// never otherwise.
TEST(Lifecycle, ErrorLinesCarryTheJournalPriorityOnlyWhenStandardErrorIsTheJournal) {
  struct Case {
    const char* what;
    JournalStream journal_stream;
    std::string prefix;
  };
  const Case cases[] = {
      {"no JOURNAL_STREAM", JournalStream::unset, ""},
      {"JOURNAL_STREAM naming standard error", JournalStream::standard_error, "<3>"},
      {"JOURNAL_STREAM naming another stream", JournalStream::standard_output, ""},
  };
  HelperProcess first;
  ASSERT_TRUE(first.wait_for_out_line(kListening));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HelperProcessOptions options;
    options.journal_stream = c.journal_stream;
    HelperProcess second(options);
    EXPECT_EQ(second.wait_exit(), 1);
    std::vector<std::string> expected = expected_err_lines({kControlPortTaken});
    for (auto& line : expected) line = c.prefix + line;
    EXPECT_EQ(second.err_lines(), expected);
  }
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_EQ(first.out_lines(), (std::vector<std::string>{kListening, kShutdown}));
}

// At the descriptor limit under a stream of requests, each answered client frees a descriptor the
// next connection takes at once: accepts succeed and fail in turn, and it is still one shortage,
// one line.
TEST(Lifecycle, AStreamOfRequestsAtTheDescriptorLimitGivesOneAcceptErrorLine) {
  HelperProcess helper(at_descriptor_limit(48));
  ASSERT_TRUE(helper.wait_for_out_line(kListening));

  std::vector<TestSocket> clients;
  for (int i = 0; i < 80; ++i) {
    clients.push_back(TestSocket::connect("127.0.0.1", 45510));
    ASSERT_TRUE(clients.back().send_all(kGetRoot));
  }
  // The clients wait in the listener's queue until the helper has taken as many as its
  // descriptors allow: only then does the stream of answers and closes begin, so the limit is
  // met however fast or slow the helper accepts.
  ASSERT_TRUE(helper.wait_for_err_prefix("Error accepting connection: ").has_value())
      << "80 waiting clients never took the helper to its descriptor limit";
  int answered = 0;
  for (auto& client : clients) {
    answered +=
        client.read_until("Orvane helper", 5000ms).find("Orvane helper") != std::string::npos;
    client.close();
  }
  EXPECT_EQ(answered, 80);
  int accept_lines = 0;
  for (const auto& l : helper.err_lines()) accept_lines += l.rfind("Error accepting", 0) == 0;
  EXPECT_EQ(accept_lines, 1);
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
}

TEST(Lifecycle, SurvivesDescriptorExhaustionAndServesAgainAfterwards) {
  HelperProcess helper(at_descriptor_limit(48));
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
  EXPECT_TRUE(wait_until_serving());
  // The episode ends with the first connection accepted two seconds or more after its last
  // shortage, and that is said once.
  std::this_thread::sleep_for(ShortageEpisode::kQuiet + 100ms);
  EXPECT_TRUE(wait_until_serving());
  EXPECT_TRUE(helper.wait_for_out_line("Accepting connections again", 5000ms));
  EXPECT_TRUE(wait_until_serving());
  const auto out = helper.out_lines();
  EXPECT_EQ(std::count(out.begin(), out.end(), "Accepting connections again"), 1);
  EXPECT_FALSE(helper.wait_exit(0ms).has_value());
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
}

// However few descriptors it is given, the helper ends in order: it serves and stops at SIGTERM,
// or says what it could not do and exits with its status, every system error naming its call.
// Never ended by a signal of its own, as by the abort of an exception nobody caught. The limits
// run from the fewest the loader needs to more than the helper holds while it serves, so that
// every step of its start is the one to run out.
TEST(Lifecycle, AtAnyDescriptorLimitEndsInOrder) {
  for (unsigned long limit = 6; limit <= 24; ++limit) {
    SCOPED_TRACE("open files " + std::to_string(limit));
    HelperProcess helper(at_descriptor_limit(limit));
    auto ended = [](const std::vector<std::string>& out, const std::vector<std::string>& err) {
      auto starts = [](const std::string& line, const std::string& prefix) {
        return line.rfind(prefix, 0) == 0;
      };
      return std::count(out.begin(), out.end(), kListening) > 0 ||
             std::any_of(err.begin(), err.end(), [&](const std::string& line) {
               return starts(line, "Error: ") || starts(line, "Failed building the Runtime: ");
             });
    };
    ASSERT_TRUE(helper.wait_for_lines(ended, 5000ms))
        << "neither served nor ended: " << ::testing::PrintToString(helper.err_lines());
    const bool listening = helper.wait_for_out_line(kListening, 0ms);
    if (listening) helper.signal(SIGTERM);
    const std::optional<int> status = helper.wait_exit();
    ASSERT_TRUE(status.has_value());
    const std::vector<std::string> err = helper.err_lines();
    for (const auto& line : err) {
      for (const std::string prefix :
           {"Error: ", "install SIGTERM handler: ", "Failed building the Runtime: "}) {
        if (line.rfind(prefix, 0) == 0) {
          EXPECT_NE(line.rfind(prefix + "Os {", 0), 0u) << "names no call: " << line;
        }
      }
    }
    const bool watcher = std::none_of(err.begin(), err.end(), [](const std::string& line) {
      return line.rfind("install SIGTERM handler: ", 0) == 0;
    });
    if (listening) {
      // Without its watcher the stop signal keeps its default action.
      EXPECT_EQ(*status, watcher ? 0 : -SIGTERM);
    } else {
      EXPECT_TRUE(*status == 1 || *status == 101) << "status " << *status;
    }
  }
}

// Late stop signals: once the first SIGTERM has started a stop, further SIGTERMs and SIGINTs, sent
// every millisecond or two until the process has gone, are absorbed on whichever thread they land,
// also while the exit waits for a console that nobody reads.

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
  int sent_in_all_rounds = 0;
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
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int sent = 0;
    while (helper.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
      helper.signal(sent++ % 2 == 0 ? SIGINT : SIGTERM);
    }
    sent_in_all_rounds += sent;
    stop_loading = true;
    load.join();
    // -2 or -15 here: a late signal ended the process by its default action.
    EXPECT_EQ(helper.wait_exit(1000ms), 0) << "after " << sent << " late signals";
    EXPECT_EQ(helper.err_lines(), expected_err_lines());
    if (!row.stdout_unread) {
      auto out = helper.out_lines();
      EXPECT_EQ(
          std::count(out.begin(), out.end(), "Shutdown signal received, stopping Orvane helper"),
          1);
    }
    if (::testing::Test::HasFailure()) return;
  }
  // A helper that was always gone before the first late signal would pass the rounds unchecked.
  EXPECT_GT(sent_in_all_rounds, 0) << "no late signal reached a stopping helper";
}

INSTANTIATE_TEST_SUITE_P(Stops, LateStopSignals,
                         ::testing::Values(Case{"output read", false, 8},
                                           Case{"output a pipe nobody reads", true, 4}),
                         [](const auto& row) { return row_name(row.param.what); });

}  // namespace
}  // namespace orvane::test
