// How the accept loop treats a failure to accept a connection or to adopt it (register it with a
// worker's reactor). No connection waiting (EAGAIN) means waiting on the listener; errors that
// concern only the connection being accepted are skipped, as is any failure of Asio's own (no
// errno value); running out of descriptors, kernel memory or reactor watches is a passing
// condition that pauses accepting; anything else means the listener itself is broken.
//
// While short, the accept loop pauses before each retry, from 5 ms doubling up to kLongestPause.
//
// ShortageEpisode decides what the console reports of shortages: one line when an episode begins
// and one when it ends. An episode begins with a shortage and ends with the first accept that
// succeeds once twice the longest pause has passed without one (so a shortage that lasts, retried
// once per longest pause, stays one episode). Accepts that succeed sooner (a client closed,
// freeing a descriptor, which the next connection takes at once) continue the episode rather than
// end it, so a process at its descriptor limit under a stream of requests prints two lines, not
// one per request. The end is seen at an accept: after a shortage with no connection behind it,
// the end line comes with the next connection.
#pragma once

#include <cerrno>
#include <chrono>
#include <utility>

#include "net/resource_shortage.hpp"
#include "orvane_helper/error.hpp"

namespace orvane {

enum class AcceptFailure { none_waiting, one_connection, exhaustion, fatal };

inline AcceptFailure classify_accept_error(const Error& failure) {
  if (!failure.is_system()) return AcceptFailure::one_connection;
  const int errno_value = failure.code();
  if (errno_value == EAGAIN || errno_value == EWOULDBLOCK) return AcceptFailure::none_waiting;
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

  // Records a shortage met at `now`; true when it begins an episode (the beginning to report).
  bool shortage_at(Clock::time_point now) {
    last_ = now;
    return !std::exchange(open_, true);
  }
  bool open() const { return open_; }
  // Records an accept that succeeded at `now`; true when it ends the open episode (the end to
  // report). Callers ask only while one is open, so a busy accept loop reads no clock for it.
  bool accepted_at(Clock::time_point now) {
    if (!open_ || now - last_ < kQuiet) return false;
    open_ = false;
    return true;
  }

 private:
  bool open_ = false;
  Clock::time_point last_{};  // the last shortage met
};

}  // namespace orvane
