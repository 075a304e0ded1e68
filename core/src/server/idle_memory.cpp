#include "server/idle_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/library_thread.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Long enough that a client making one request after another does not trim between each.
constexpr auto kQuietBeforeTrim = 1s;

// Lives as long as the process: its thread never ends, so nothing here is ever destroyed.
struct Trimmer {
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<std::size_t> live{0};
  bool trim_due = false;

  void run() {
    std::unique_lock guard(lock);
    for (;;) {
      wake.wait(guard, [this] { return trim_due; });
      // A new connection calls the trim off until the next time the count drops to zero.
      if (wake.wait_for(guard, kQuietBeforeTrim, [this] { return live.load() != 0; })) {
        trim_due = false;
        continue;
      }
      trim_due = false;
      guard.unlock();
      ::malloc_trim(0);
      guard.lock();
    }
  }
};

Trimmer& trimmer() {
  static Trimmer* instance = [] {
    auto* made = new Trimmer;
    try {
      start_library_thread([made] { made->run(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: memory is then kept after bursts, as it would be without trimming.
    }
    return made;
  }();
  return *instance;
}

}  // namespace

ConnectionCount::ConnectionCount() { trimmer().live.fetch_add(1); }

ConnectionCount::~ConnectionCount() {
  Trimmer& t = trimmer();
  if (t.live.fetch_sub(1) != 1) return;
  std::lock_guard guard(t.lock);
  if (!t.trim_due) {
    t.trim_due = true;
    t.wake.notify_one();
  }
}

}  // namespace orvane
