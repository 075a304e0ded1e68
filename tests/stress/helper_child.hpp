// HelperChild: the built helper run as a child process for one scenario. A thread of its own
// drains the child's standard output and error all the time (the relay lines alone run to
// hundreds of thousands, and a full pipe would stall the helper), sorts every line by kind and
// keeps counts and samples. The child is measured through /proc/PID.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net.hpp"

namespace orvane::stress {

struct ChildOptions {
  std::string binary;
  std::optional<unsigned long> open_files;  // RLIMIT_NOFILE (soft and hard) of the child
  std::chrono::seconds port_wait{120};      // how long to wait for 45510 to be free
  std::vector<std::string> environment;     // "NAME=value" entries added to ours
};

struct LineCounts {
  long listening = 0;
  long connected = 0;       // "Client connected on proxy port N"
  long disconnected = 0;    // "Client disconnected from proxy port N"
  long relay_errors = 0;    // "Proxy on port N ended with error: ..."
  long unreachable = 0;     // "Failed to reach H:8083: ..."
  long shutdown = 0;        // "Shutdown signal received, stopping Orvane helper"
  long serving_errors = 0;  // "Error serving connection: ..." (standard error)
  long accept_errors = 0;   // "Error accepting connection: ..." (standard error)
  long other = 0;           // anything else, on either stream
};

class HelperChild {
 public:
  // The running child's pid (0 when none), for the suite's watchdog and signal handlers.
  static pid_t current();

  // Waits (bounded) until nobody listens on 45510, starts the binary and waits for its listening
  // line. When someone takes the port between the check and the start, waits again.
  static std::unique_ptr<HelperChild> start(const ChildOptions& options, std::string* error);
  ~HelperChild();  // SIGKILL when still running
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  long rss_kib();   // VmRSS of /proc/PID/status; -1 when unreadable
  long open_fds();  // entries of /proc/PID/fd; -1 when unreadable
  long threads();   // Threads of /proc/PID/status

  // Waits until open_fds() == expected (checked every 20 ms); the last count seen.
  long wait_fds(long expected, std::chrono::milliseconds timeout);

  LineCounts counts();
  // Lines of no known kind, and samples of the serving and accepting error texts with counts.
  std::vector<std::string> other_lines();
  std::map<std::string, long> serving_error_texts();
  std::vector<std::string> accept_error_lines();
  std::optional<Clock::time_point> shutdown_line_at();
  // Waits until counts satisfy `enough` (checked every 10 ms).
  template <typename Predicate>
  bool wait_counts(Predicate enough, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (enough(counts())) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  void signal(int number);
  // Exit status (0-255), -signal when killed; nullopt on timeout. `exited_at` is when the exit
  // was seen (checked every millisecond).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout,
                               Clock::time_point* exited_at = nullptr);
  // SIGTERM, then the exit within `timeout`; an empty string when it ended with status 0 and
  // printed the shutdown line, else what went wrong.
  std::string stop(std::chrono::milliseconds timeout = 10000ms);

 private:
  HelperChild() = default;
  bool launch(const ChildOptions& options, std::string* error);
  void drain();
  void take_line(bool error_stream, std::string line);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<bool> stop_reading_{false};

  std::mutex lock_;
  LineCounts counts_;
  std::vector<std::string> other_;
  std::map<std::string, long> serving_texts_;
  std::vector<std::string> accept_lines_;
  std::optional<Clock::time_point> shutdown_at_;
};

}  // namespace orvane::stress
