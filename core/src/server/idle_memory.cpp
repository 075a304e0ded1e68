#include "server/idle_memory.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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
  bool trim_due = false;
  // The count that last went quiet. With several control servers in one process (tests), a trim
  // may run while another has connections: that costs it some time, never a byte.
  std::optional<ActivityCount> connections;

  void run() {
    std::unique_lock guard(lock);
    for (;;) {
      wake.wait(guard, [this] { return trim_due; });
      trim_due = false;
      // A new connection within the quiet time calls the trim off until the count drops to zero
      // again, which schedules the next one.
      wake.wait_for(guard, kQuietBeforeTrim, [this] { return trim_due; });
      if (trim_due || connections->snapshot().live != 0) continue;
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

void trim_memory_when_quiet(const ActivityCount& connections) {
  Trimmer& t = trimmer();
  std::lock_guard guard(t.lock);
  t.connections = connections;
  t.trim_due = true;
  t.wake.notify_one();
}

}  // namespace orvane
