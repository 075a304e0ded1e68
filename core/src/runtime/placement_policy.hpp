// Placement policy: which worker a control connection goes to, and when one at a request boundary
// moves, given how busy each worker has been lately (its share of one processor, 0 to 1).
//
// Work packs onto the first workers in a fixed order: a connection goes to the first worker that
// has headroom, so a light load stays on one or two threads and the others sleep. A sleeping
// worker woken for every request costs more than the request (a context switch, often a
// migration), so spreading a load that fits on fewer threads makes it slower, not faster. A
// worker past its high mark sheds connections to the first one with headroom; a light worker
// behind another that could carry its load as well hands it back. The gap between the marks keeps
// a connection from going back and forth. Pure functions: no clock, no state.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace orvane::placement {

// A worker below this has room for more connections. The marks sit high: a worker that keeps
// idle time sleeps and is woken for most requests, which costs more than the request. With room
// at 60 % and shedding at 85 %, 4 and 8 workers stayed three quarters busy while requests waited.
inline constexpr double kHeadroom = 0.85;
// A worker above this sheds connections to one with headroom.
inline constexpr double kSaturated = 0.95;
// A worker below this hands its connections to an earlier one that can take its whole load.
inline constexpr double kLight = 0.25;

// The first worker with headroom; when none has any, the least busy.
inline std::size_t worker_for_connection(std::span<const double> busy) {
  std::size_t least = 0;
  for (std::size_t i = 0; i < busy.size(); ++i) {
    if (busy[i] < kHeadroom) return i;
    if (busy[i] < busy[least]) least = i;
  }
  return least;
}

// Whether a connection on a worker this busy may move at all: only off a saturated or a light
// one. Asked first, from the worker's own figure, so a request between the marks reads no other.
inline bool may_move_from(double here) { return here > kSaturated || here < kLight; }

// Where a connection on worker `current` should go at a request boundary; nullopt to stay.
inline std::optional<std::size_t> move_for_connection(std::span<const double> busy,
                                                      std::size_t current) {
  const double here = busy[current];
  if (!may_move_from(here)) return std::nullopt;
  if (here > kSaturated) {
    for (std::size_t i = 0; i < busy.size(); ++i) {
      if (i != current && busy[i] < kHeadroom) return i;
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < current; ++i) {
    if (busy[i] + here < kHeadroom) return i;
  }
  return std::nullopt;
}

}  // namespace orvane::placement
