// How the accept loop classes the failures of accept4 and of adopting the accepted socket: none
// waiting waits on the listener, a shortage pauses accepting, a failure of one connection is
// skipped, only a broken listener stops the control server.
#include "server/accept_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orvane {
namespace {

TEST(AcceptErrors, ShortagesPauseOneConnectionFailuresAreSkippedTheRestIsFatal) {
  struct Case {
    int errno_value;
    AcceptFailure expected;
  };
  const Case cases[] = {
      {EMFILE, AcceptFailure::exhaustion},   // the process's descriptors
      {ENFILE, AcceptFailure::exhaustion},   // the system's descriptors
      {ENOBUFS, AcceptFailure::exhaustion},  // socket buffers
      {ENOMEM, AcceptFailure::exhaustion},   // kernel memory
      {ENOSPC, AcceptFailure::exhaustion},   // epoll watches, met when a socket is adopted
      {ECONNABORTED, AcceptFailure::one_connection},
      {ECONNRESET, AcceptFailure::one_connection},
      {EPERM, AcceptFailure::one_connection},  // a firewall rule refused this connection
      {EAGAIN, AcceptFailure::none_waiting},
      {EBADF, AcceptFailure::fatal},
      {EINVAL, AcceptFailure::fatal},  // the socket is no longer listening
      {ENOTSOCK, AcceptFailure::fatal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_accept_error(Error::system(c.errno_value)), c.expected)
        << c.errno_value << " (" << std::strerror(c.errno_value) << ")";
  }
  // Asio's own failures to register a socket carry no errno value: they concern that one alone.
  EXPECT_EQ(classify_accept_error(Error::fixed("already open")), AcceptFailure::one_connection);
}

// Shortages (S) and accepts that succeed (A) at these times (ms from the first event), and which of
// them a line reports: the shortage that begins an episode, and the accept that ends it, the first
// one two longest pauses (2 s) or more after the episode's last shortage.
TEST(AcceptErrors, AShortageEpisodeIsReportedOnceAndEndsWithAnAcceptAfterAQuietSpell) {
  struct Event {
    char kind;  // 'S' or 'A'
    int ms;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<bool> reported;
  };
  const Case cases[] = {
      {"one shortage", {{'S', 0}}, {true}},
      {"accepts without a shortage report nothing", {{'A', 0}, {'A', 5000}}, {false, false}},
      {"retries as the pause doubles",
       {{'S', 0}, {'S', 5}, {'S', 15}, {'S', 35}, {'S', 75}},
       {true, false, false, false, false}},
      {"a lasting shortage, retried once per longest pause",
       {{'S', 0}, {'S', 1001}, {'S', 2003}, {'S', 3004}},
       {true, false, false, false}},
      {"a stream of requests at the limit keeps it going",
       {{'S', 0}, {'A', 5}, {'S', 900}, {'A', 950}, {'S', 1800}, {'A', 1999}, {'S', 2700}},
       {true, false, false, false, false, false, false}},
      {"the first accept after a quiet spell ends it",
       {{'S', 0}, {'A', 1999}, {'A', 2000}, {'A', 2001}},
       {true, false, true, false}},
      {"a quiet spell without an accept does not",
       {{'S', 0}, {'S', 3000}, {'A', 3100}, {'A', 5000}},
       {true, false, false, true}},
      {"two episodes", {{'S', 0}, {'A', 5000}, {'S', 5001}, {'A', 7001}}, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    ShortageEpisode episode;
    const auto start = ShortageEpisode::Clock::now();
    std::vector<bool> reported;
    for (const Event& e : c.events) {
      const auto at = start + std::chrono::milliseconds(e.ms);
      reported.push_back(e.kind == 'S' ? episode.shortage_at(at) : episode.accepted_at(at));
    }
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

}  // namespace
}  // namespace orvane
