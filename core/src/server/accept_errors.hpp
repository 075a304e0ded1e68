// How the accept loop treats a failure to accept a connection or to adopt it (register it with a
// worker's reactor). Errors that concern only the connection being accepted are skipped; running
// out of descriptors, kernel memory or reactor watches is a passing condition that pauses
// accepting; anything else means the listener itself is broken.
//
// While short, the accept loop pauses before each retry, from 5 ms doubling up to kLongestPause.
//
// ShortageEpisode decides which shortages the console reports: one line per episode, which begins
// with a shortage and lasts until twice the longest pause has passed without one (so a shortage
// that lasts, retried once per longest pause, stays one episode). Accepts that succeed meanwhile
// (a client closed, freeing a descriptor, which the next connection takes at once) continue the
// episode rather than end it, so a process at its descriptor limit under a stream of requests
// prints one line, not one per request.
#pragma once

#include <cerrno>
#include <chrono>
#include <optional>

#include "net/resource_shortage.hpp"

namespace orvane {

enum class AcceptFailure { one_connection, exhaustion, fatal };

inline AcceptFailure classify_accept_error(int errno_value) {
  if (is_resource_shortage(errno_value)) return AcceptFailure::exhaustion;
  switch (errno_value) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNRESET:
    case ETIMEDOUT:
    case EINTR:
    case EAGAIN:
      return AcceptFailure::one_connection;
    default:
      return AcceptFailure::fatal;
  }
}

inline constexpr std::chrono::milliseconds kFirstPause{5};
inline constexpr std::chrono::milliseconds kLongestPause{1000};

class ShortageEpisode {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet = 2 * kLongestPause;

  // Records a shortage met at `now`; true when it begins an episode (the one to report).
  bool begins_at(Clock::time_point now) {
    bool begins = !last_ || now - *last_ >= kQuiet;
    last_ = now;
    return begins;
  }

 private:
  std::optional<Clock::time_point> last_;  // the last shortage met
};

}  // namespace orvane
