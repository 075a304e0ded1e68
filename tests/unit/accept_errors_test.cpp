// How the accept loop classes the failures of accept4 and of adopting the accepted socket: a
// shortage pauses accepting, a failure of one connection is skipped, only a broken listener stops
// the control server.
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
      {EAGAIN, AcceptFailure::one_connection},
      {EBADF, AcceptFailure::fatal},
      {EINVAL, AcceptFailure::fatal},  // the socket is no longer listening
      {ENOTSOCK, AcceptFailure::fatal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_accept_error(c.errno_value), c.expected)
        << c.errno_value << " (" << std::strerror(c.errno_value) << ")";
  }
}

// Shortages met at these times (ms from the first), and which of them a line reports: accepts that
// succeed between them change nothing, only a quiet spell of two longest pauses (2 s) ends an
// episode.
TEST(AcceptErrors, AShortageIsReportedOncePerEpisodeWhichEndsAfterAQuietSpell) {
  struct Case {
    const char* name;
    std::vector<int> shortages_ms;
    std::vector<bool> reported;
  };
  const Case cases[] = {
      {"one shortage", {0}, {true}},
      {"retries as the pause doubles", {0, 5, 15, 35, 75}, {true, false, false, false, false}},
      {"a lasting shortage, retried once per longest pause",
       {0, 1001, 2003, 3004},
       {true, false, false, false}},
      {"a stream of requests keeps it going", {0, 900, 1800, 2700}, {true, false, false, false}},
      {"a quiet spell ends it", {0, 1999, 3999}, {true, false, true}},
      {"two apart", {0, 5000, 5001}, {true, true, false}},
  };
  for (const Case& c : cases) {
    ShortageEpisode episode;
    const auto start = ShortageEpisode::Clock::now();
    std::vector<bool> reported;
    for (int ms : c.shortages_ms) {
      reported.push_back(episode.begins_at(start + std::chrono::milliseconds(ms)));
    }
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

}  // namespace
}  // namespace orvane
