#include "helper_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "console_line_check.hpp"

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Finds the line that starts with the name and a colon and parses the number after it: "VmRSS:
// 5120 kB" gives 5120. The colon keeps a name from matching a longer one that begins with it.
// Returns -1 when the file cannot be read or has no such line.
long status_field(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ':') {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

}  // namespace

HelperProcessOptions at_descriptor_limit(unsigned long open_files) {
  HelperProcessOptions options;
  options.open_files = open_files;
  options.processors = 2;
  return options;
}

// The lambda changes the by-value options before they move on, so the pipe settings given here
// replace those already in them.
HelperProcess::HelperProcess(HelperProcessOptions options, StdoutPipe stdout_pipe)
    : HelperProcess([&] {
        options.stdout_pipe = stdout_pipe;
        return std::move(options);
      }()) {}

HelperProcess::HelperProcess(HelperProcessOptions options) : options_(std::move(options)) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  const char* binary = options_.binary.c_str();
  std::vector<char*> environment;
  // The helper talks to the service manager the test plays, never to one the test runner itself
  // runs under (a container's, a CI unit's): those variables are not inherited, nor any the test
  // sets itself, since the first of two equal names would win.
  auto set_here = [this](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    for (std::string_view manager : {"NOTIFY_SOCKET=", "LISTEN_PID=", "LISTEN_FDS=",
                                     "LISTEN_FDNAMES=", "FDSTORE=", "JOURNAL_STREAM="}) {
      if (name == manager) return true;
    }
    for (const auto& own : options_.environment) {
      if (std::string_view(own).substr(0, own.find('=') + 1) == name) return true;
    }
    return false;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!set_here(*entry)) environment.push_back(*entry);
  }
  for (const auto& entry : options_.environment)
    environment.push_back(const_cast<char*>(entry.c_str()));
  std::string journal_stream;
  if (options_.journal_stream != JournalStream::unset) {
    struct stat named {};
    ::fstat(options_.journal_stream == JournalStream::standard_error ? err[1] : out[1], &named);
    journal_stream =
        "JOURNAL_STREAM=" + std::to_string(named.st_dev) + ":" + std::to_string(named.st_ino);
    environment.push_back(journal_stream.data());
  }
  // LISTEN_PID names the child, so its digits are written in the child, into room made here.
  const std::string listen_fds = "LISTEN_FDS=" + std::to_string(options_.passed_fds.size());
  char listen_pid[32] = "LISTEN_PID=";
  const std::size_t pid_at = std::char_traits<char>::length(listen_pid);
  std::string listen_fdnames = "LISTEN_FDNAMES=";
  if (!options_.passed_fds.empty()) {
    environment.push_back(const_cast<char*>(listen_fds.c_str()));
    environment.push_back(listen_pid);
  }
  if (!options_.passed_fd_names.empty()) {
    for (std::size_t i = 0; i < options_.passed_fd_names.size(); ++i) {
      listen_fdnames += (i == 0 ? "" : ":") + options_.passed_fd_names[i];
    }
    environment.push_back(listen_fdnames.data());
  }
  environment.push_back(nullptr);
  std::vector<char*> arguments{const_cast<char*>(binary)};
  for (const auto& argument : options_.arguments)
    arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  cpu_set_t processors;
  CPU_ZERO(&processors);
  const bool pin =
      options_.processors && ::sched_getaffinity(0, sizeof processors, &processors) == 0;
  if (pin) {
    unsigned kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &processors)) continue;
      if (kept < *options_.processors) {
        ++kept;
      } else {
        CPU_CLR(cpu, &processors);
      }
    }
  }
  // Filled in the child, which must not allocate.
  std::vector<int> raised(options_.passed_fds.size());
  pid_ = ::fork();
  if (pid_ == 0) {
    if (pin) ::sched_setaffinity(0, sizeof processors, &processors);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (options_.close_stdout) ::close(1);
    // Moved up past 3 + passed first to free the places, then down to 3, 4, ... (dup2 clears
    // close-on-exec). The room for the raised copies was made before the fork.
    const int passed = static_cast<int>(options_.passed_fds.size());
    for (int i = 0; i < passed; ++i)
      raised[i] = ::fcntl(options_.passed_fds[i], F_DUPFD, 3 + passed);
    for (int i = 0; i < passed; ++i) ::dup2(raised[i], 3 + i);
    if (passed > 0) {
      char digits[24];
      int n = 0;
      for (pid_t pid = ::getpid(); pid > 0; pid /= 10)
        digits[n++] = static_cast<char>('0' + pid % 10);
      for (int i = 0; i < n; ++i) listen_pid[pid_at + i] = digits[n - 1 - i];
      listen_pid[pid_at + n] = '\0';
    }
    // Nothing else of ours (a lock file the tests run under, say) goes to the helper.
    ::close_range(3 + static_cast<unsigned>(passed), ~0u, 0);
    if (options_.open_files) {
      rlimit limit{*options_.open_files, *options_.open_files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execve(binary, arguments.data(), environment.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (options_.stdout_pipe.bytes) ::fcntl(out_fd_, F_SETPIPE_SZ, *options_.stdout_pipe.bytes);
  read_stdout_ = !options_.stdout_pipe.held;
  reader_ = std::thread([this] { drain(); });
}

// Killing the child closes its pipe ends, which lets the reader finish. The descriptors are closed
// only after the join, because the reader may still be polling them.
HelperProcess::~HelperProcess() {
  // Once a status is stored the child has been reaped and its pid may belong to another process,
  // so it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void HelperProcess::check_line(Stream stream, const std::string& line) const {
  std::string_view text = line;
  // The journal's priority prefix, which the helper puts before its standard error lines there.
  if (stream == Stream::err && options_.journal_stream == JournalStream::standard_error &&
      text.substr(0, 3) == "<3>") {
    text.remove_prefix(3);
  }
  check_console_line(
      "the helper child",
      stream == Stream::out ? console::lines::Stream::out : console::lines::Stream::err, text);
}

void HelperProcess::take(Stream stream, std::string& pending, const char* data, std::size_t size,
                         bool whole) {
  pending.append(data, size);
  std::size_t start = 0, end;
  while ((end = pending.find('\n', start)) != std::string::npos) {
    std::string line = pending.substr(start, end - start);
    start = end + 1;
    // A line cut off by the exit is no whole line of the helper's.
    if (whole && options_.prints_console_lines) check_line(stream, line);
    if (options_.on_line) options_.on_line(stream, line);
    std::lock_guard guard(lock_);
    auto& lines = stream == Stream::out ? out_lines_ : err_lines_;
    if (lines.size() < options_.kept_lines) lines.push_back(std::move(line));
  }
  pending.erase(0, start);
  arrived_.notify_all();
}

void HelperProcess::drain() {
  std::string pending[2];
  bool open[2] = {true, true};
  const int fds[2] = {out_fd_, err_fd_};
  std::vector<char> buffer(65536);
  // Ends when both pipes are closed (the child has exited), or when asked to and the pipes have
  // nothing more; an unread standard output does not hold it up.
  for (;;) {
    const bool watch_out = open[0] && read_stdout_;
    if (!watch_out && !open[1]) break;
    pollfd p[2] = {{watch_out ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
    int r = ::poll(p, 2, 20);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      if (stop_reading_) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[i] = false;
        continue;
      }
      take(i == 0 ? Stream::out : Stream::err, pending[i], buffer.data(),
           static_cast<std::size_t>(n));
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!pending[i].empty()) {
      std::string rest = pending[i] + " (no line end)\n";
      pending[i].clear();
      take(i == 0 ? Stream::out : Stream::err, pending[i], rest.data(), rest.size(), false);
    }
  }
  std::lock_guard guard(lock_);
  drained_ = true;
  arrived_.notify_all();
}

// Checks without blocking and, on first seeing the child ended, reaps it and stores the result;
// later calls answer from that. Exit code 3 is stored as 3, death by SIGKILL as -9.
bool HelperProcess::running() {
  if (status_) return false;
  if (pid_ <= 0) return false;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return false;
  }
  return true;
}

bool HelperProcess::wait_for_lines(const std::function<bool(const std::vector<std::string>&,
                                                            const std::vector<std::string>&)>& done,
                                   std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  // The condition runs with the lock held, so it must not call out_lines() or err_lines(), which
  // take the same mutex. It is tested before the first wait, so lines already kept count.
  return arrived_.wait_for(guard, timeout, [&] { return done(out_lines_, err_lines_); });
}

bool HelperProcess::wait_for_out_line(const std::string& line, std::chrono::milliseconds timeout) {
  return wait_for_lines(
      [&](const auto& out, const auto&) {
        return std::find(out.begin(), out.end(), line) != out.end();
      },
      timeout);
}

std::optional<std::string> HelperProcess::wait_for_err_prefix(const std::string& prefix,
                                                              std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  wait_for_lines(
      [&](const auto&, const auto& err) {
        for (const auto& line : err) {
          // A backward search from position 0 can match only at the start of the line, without
          // scanning the rest.
          if (line.rfind(prefix, 0) == 0) {
            found = line;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// Bytes the reader has already taken out are not counted, so the figure tells most while standard
// output is held.
long HelperProcess::unread_stdout_bytes() {
  int bytes = 0;
  if (::ioctl(out_fd_, FIONREAD, &bytes) != 0) return -1;
  return bytes;
}

void HelperProcess::signal(int number) {
  // A child that ends just after this check is still unreaped, so its pid cannot have passed to
  // another process.
  if (running()) ::kill(pid_, number);
}

std::optional<int> HelperProcess::wait_exit(std::chrono::milliseconds timeout,
                                            Clock::time_point* exited_at) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  if (exited_at) *exited_at = Clock::now();
  // The child's ends of the pipes are closed now: the reader collects the last lines and ends.
  {
    std::unique_lock guard(lock_);
    // Bounded because a process started by the child may still hold a pipe end; the status is then
    // returned without waiting for the reader's end.
    arrived_.wait_for(guard, 2s, [&] { return drained_; });
  }
  return status_;
}

std::vector<std::string> HelperProcess::out_lines() {
  std::lock_guard guard(lock_);
  return out_lines_;
}

std::vector<std::string> HelperProcess::err_lines() {
  std::lock_guard guard(lock_);
  return err_lines_;
}

long HelperProcess::rss_kib() { return status_field(pid_, "VmRSS"); }
long HelperProcess::peak_rss_kib() { return status_field(pid_, "VmHWM"); }

bool HelperProcess::reset_peak_rss() {
  // Writing 5 to clear_refs resets the peak resident size to the current one.
  std::ofstream clear("/proc/" + std::to_string(pid_) + "/clear_refs");
  clear << "5";
  // The buffered write reaches the kernel here, so a refusal shows in the result below.
  clear.flush();
  return clear.good();
}

long HelperProcess::threads() { return status_field(pid_, "Threads"); }

long HelperProcess::open_fds() {
  std::string path = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return -1;
  long count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and "..". The directory handle belongs to this process and does not add to the
    // child's count.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

long HelperProcess::wait_fds(long expected, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    long count = open_fds();
    // Returns the count on a match and on timeout alike, so the caller has to compare it. A -1 is
    // retried like any other mismatch.
    if (count == expected || Clock::now() >= deadline) return count;
    std::this_thread::sleep_for(20ms);
  }
}

double HelperProcess::cpu_seconds() {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted after its last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Steps over the ')' and the space: "12 (a b) S 1" leaves "S 1", with the state first.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // Both values are in clock ticks: at 100 ticks a second, 250 and 50 make 3.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace orvane::test
