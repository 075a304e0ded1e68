// HelperProcess: the built helper binary run as a child process for the process tests and the
// stress suite. A thread of its own drains the child's standard output and error all the time (a
// full pipe would stall the helper), splits them into lines, keeps them (up to a bound) and hands
// each to an observer. Each whole line is checked against the catalogue of console lines
// (console_line_check.hpp). The child is measured through /proc/PID. Every wait is bounded; the
// child is killed at destruction if still alive.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

using namespace std::chrono_literals;

// The helper's first line once it serves, and its line when a stop signal arrives.
inline const std::string kListening = "Orvane helper listening on http://127.0.0.1:45510";
inline const std::string kShutdown = "Shutdown signal received, stopping Orvane helper";
// The last line of a start that finds the control port taken.
inline const std::string kControlPortTaken =
    "Error: bind 127.0.0.1:45510: Os { code: 98, kind: AddrInUse, message: \"Address already in "
    "use\" }";

enum class Stream { out, err };

// The standard output pipe, for tests of a console that nobody reads.
struct StdoutPipe {
  std::optional<int> bytes;  // capacity (F_SETPIPE_SZ); the system's default when unset
  bool held = false;         // start without reading it (see HelperProcess::hold_stdout)
};

// What JOURNAL_STREAM (systemd's "device:inode" of the stream it connected to the journal) names
// in the child: nothing (unset), its standard error, or its standard output (as when a unit's
// child inherits the variable with standard error redirected elsewhere).
enum class JournalStream { unset, standard_error, standard_output };

struct HelperProcessOptions {
#ifdef ORVANE_HELPER_BINARY
  std::string binary = ORVANE_HELPER_BINARY;
#else
  std::string binary;
#endif
  std::vector<std::string> arguments;  // after the program name
  bool close_stdout = false;           // start with descriptor 1 closed
  StdoutPipe stdout_pipe;
  std::optional<unsigned long> open_files;  // RLIMIT_NOFILE (soft and hard) for the child
  // Processors the child may run on: the first N of ours, all of ours when unset. The helper
  // starts one worker, with an event queue of its own, per processor it may use.
  std::optional<unsigned> processors;
  std::vector<std::string> environment;  // "NAME=value" entries added to ours
  JournalStream journal_stream = JournalStream::unset;
  // Descriptors passed the way a service manager passes sockets: as 3, 4, ... in the child, with
  // LISTEN_FDS and LISTEN_PID set. They stay open here, so the caller may pass them again.
  std::vector<int> passed_fds;
  // Their names (LISTEN_FDNAMES), one per descriptor, as a manager names a socket unit's socket
  // and the descriptors of its store; none set when empty. At most 16 descriptors.
  std::vector<std::string> passed_fd_names;
  // Lines kept per stream for out_lines() and the waits; the observer sees every line.
  std::size_t kept_lines = std::numeric_limits<std::size_t>::max();
  // Called on the reader thread for every line, in order per stream.
  std::function<void(Stream, const std::string&)> on_line;
  // Whether the child is the helper (or what runs it), whose lines are checked against the
  // catalogue of console lines.
  bool prints_console_lines = true;
};

// A helper at a low descriptor limit. What it holds before it serves grows with its workers (an
// event queue of three descriptors each), so it runs on two processors whatever this machine has:
// a limit a test chooses then leaves the same room on every machine.
HelperProcessOptions at_descriptor_limit(unsigned long open_files);

class HelperProcess {
 public:
  explicit HelperProcess(HelperProcessOptions options = {});
  HelperProcess(HelperProcessOptions options, StdoutPipe stdout_pipe);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();

  // Waits until standard output holds a line equal to `line`.
  bool wait_for_out_line(const std::string& line, std::chrono::milliseconds timeout = 10000ms);
  // Waits until standard error holds a line starting with `prefix`; returns it.
  std::optional<std::string> wait_for_err_prefix(const std::string& prefix,
                                                 std::chrono::milliseconds timeout = 10000ms);
  // Waits until `done` holds over the kept lines (checked whenever a line arrives).
  bool wait_for_lines(const std::function<bool(const std::vector<std::string>& out,
                                               const std::vector<std::string>& err)>& done,
                      std::chrono::milliseconds timeout);

  // While held, nothing is read from standard output, so the helper finds the pipe full (a
  // paused terminal, a stalled log pipe).
  void hold_stdout(bool held) { read_stdout_ = !held; }
  // Bytes written to standard output and not read yet.
  long unread_stdout_bytes();

  void signal(int number);
  // Exit status (0-255) once the process has ended, -signal when killed, nullopt on timeout. The
  // lines written before the exit have been collected when it returns. `exited_at` is when the
  // exit was seen (checked every millisecond).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10000ms,
                               std::chrono::steady_clock::time_point* exited_at = nullptr);

  std::vector<std::string> out_lines();
  std::vector<std::string> err_lines();

  long rss_kib();       // VmRSS of /proc/PID/status; -1 when unreadable
  long peak_rss_kib();  // VmHWM: the highest VmRSS since the start or reset_peak_rss()
  bool reset_peak_rss();
  long threads();   // Threads of /proc/PID/status
  long open_fds();  // entries of /proc/PID/fd; -1 when unreadable
  // Waits until open_fds() == expected (checked every 20 ms); the last count seen.
  long wait_fds(long expected, std::chrono::milliseconds timeout);
  // Processor time (user and system) the child has used, in seconds; -1 when unreadable.
  double cpu_seconds();

 private:
  void drain();
  void take(Stream stream, std::string& pending, const char* data, std::size_t size,
            bool whole = true);
  void check_line(Stream stream, const std::string& line) const;

  HelperProcessOptions options_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<bool> read_stdout_{true};
  std::atomic<bool> stop_reading_{false};

  std::mutex lock_;
  std::condition_variable arrived_;
  bool drained_ = false;  // the reader has ended
  std::vector<std::string> out_lines_, err_lines_;
};

}  // namespace orvane::test
