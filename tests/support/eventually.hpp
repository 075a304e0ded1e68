// eventually: a bounded wait for what another thread or process does in its own time (a share
// given back, a port let go, a pool's thread ending), checked every `every` until `limit` has
// passed, and once more at the end. Whether it came true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvane::test {

inline bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(every);
  }
  return holds();
}

}  // namespace orvane::test
