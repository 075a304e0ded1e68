// HelperChild: the built helper run as a child process for one scenario, on the test harness's
// HelperProcess. Every line is sorted by kind as it arrives and counted, and only samples are kept
// (the relay lines alone run to hundreds of thousands). The child is measured through /proc/PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control_client.hpp"
#include "helper_process.hpp"

namespace orvane::stress {

struct ChildOptions {
  std::string binary;
  // RLIMIT_NOFILE (soft and hard) of the child, which then runs on two processors (see
  // test::at_descriptor_limit)
  std::optional<unsigned long> open_files;
  std::chrono::seconds port_wait{120};   // how long to wait for 45510 to be free
  std::vector<std::string> environment;  // "NAME=value" entries added to ours
  bool stdout_unread = false;            // see test::StdoutPipe
  int stdout_pipe_size = 0;              // 0: the system's default
};

struct LineCounts {
  long listening = 0;
  long connected = 0;          // "Client connected on proxy port N"
  long disconnected = 0;       // "Client disconnected from proxy port N"
  long relay_errors = 0;       // "Proxy on port N ended with error: ..."
  long unreachable = 0;        // "Failed to reach H:8083: ..."
  long shutdown = 0;           // "Shutdown signal received, stopping Orvane helper"
  long dropped = 0;            // "Dropped N console lines while output was blocked" (either stream)
  long dropped_lines = 0;      // the sum of their N
  long serving_errors = 0;     // "Error serving connection: ..." (standard error)
  long accept_errors = 0;      // "Error accepting connection: ..." (standard error)
  long accepting_again = 0;    // "Accepting connections again"
  long relay_port_errors = 0;  // "Error opening relay port: ..." (standard error)
  long other = 0;              // anything else, on either stream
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

  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }
  long rss_kib() { return process_->rss_kib(); }
  long open_fds() { return process_->open_fds(); }
  long threads() { return process_->threads(); }
  double cpu_seconds() { return process_->cpu_seconds(); }
  long wait_fds(long expected, std::chrono::milliseconds timeout) {
    return process_->wait_fds(expected, timeout);
  }
  test::HelperProcess& process() { return *process_; }

  LineCounts counts();
  // Lines of no known kind, and samples of the serving and accepting error texts with counts.
  std::vector<std::string> other_lines();
  std::map<std::string, long> serving_error_texts();
  std::vector<std::string> accept_error_lines();
  std::vector<std::string> relay_port_error_lines();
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

  void signal(int number) { process_->signal(number); }
  // Exit status (0-255), -signal when killed; nullopt on timeout. `exited_at` is when the exit
  // was seen (checked every millisecond).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout,
                               Clock::time_point* exited_at = nullptr) {
    return process_->wait_exit(timeout, exited_at);
  }
  // SIGTERM, then the exit within `timeout`; an empty string when it ended with status 0 and
  // printed the shutdown line, else what went wrong.
  std::string stop(std::chrono::milliseconds timeout = 10000ms);

 private:
  HelperChild() = default;
  void take_line(bool error_stream, const std::string& line);

  std::unique_ptr<test::HelperProcess> process_;
  std::mutex lock_;
  LineCounts counts_;
  std::vector<std::string> other_;
  std::map<std::string, long> serving_texts_;
  std::vector<std::string> accept_lines_;
  std::vector<std::string> relay_port_lines_;
  std::optional<Clock::time_point> shutdown_at_;
};

}  // namespace orvane::stress
