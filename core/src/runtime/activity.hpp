// Activity: how many of something (control connections, relays) are live now, and when the last
// one ended. The idle exit reads it; last_end is the epoch while none has ended yet.
#pragma once

#include <chrono>
#include <cstddef>

namespace orvane {

struct Activity {
  std::size_t live = 0;
  std::chrono::steady_clock::time_point last_end{};
};

}  // namespace orvane
