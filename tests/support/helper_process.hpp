// HelperProcess: the built helper binary run as a child process, its standard output and error
// captured line by line, every wait bounded by a deadline. Killed at destruction if still alive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

using namespace std::chrono_literals;

struct HelperProcessOptions {
  bool close_stdout = false;                // start with descriptor 1 closed
  std::optional<unsigned long> open_files;  // RLIMIT_NOFILE (soft and hard) for the child
};

// The standard output pipe, for tests of a console that nobody reads.
struct StdoutPipe {
  std::optional<int> bytes;  // capacity (F_SETPIPE_SZ); the system's default when unset
  bool held = false;         // start without reading it
};

class HelperProcess {
 public:
  static constexpr const char* kBinary = ORVANE_HELPER_BINARY;

  explicit HelperProcess(HelperProcessOptions options = {}, StdoutPipe stdout_pipe = {});
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Waits until standard output (or error) holds a line equal to `line`.
  bool wait_for_out_line(const std::string& line, std::chrono::milliseconds timeout = 10000ms);
  bool wait_for_err_line(const std::string& line, std::chrono::milliseconds timeout = 10000ms);
  // Waits until standard error holds a line starting with `prefix`; returns it.
  std::optional<std::string> wait_for_err_prefix(const std::string& prefix,
                                                 std::chrono::milliseconds timeout = 10000ms);

  // While held, nothing is read from standard output, so the helper finds the pipe full.
  void hold_stdout(bool held) { stdout_held_ = held; }

  void signal(int number);
  // Exit status (0-255) once the process has ended, -signal when killed, nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10000ms);

  std::vector<std::string> out_lines();
  std::vector<std::string> err_lines();
  pid_t pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds timeout);  // reads what is available from both pipes
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  static void split(std::string& pending, std::vector<std::string>& lines);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_pending_, err_pending_;
  std::vector<std::string> out_lines_, err_lines_;
  std::optional<int> status_;
  bool stdout_held_ = false;
};

}  // namespace orvane::test
