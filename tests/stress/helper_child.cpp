#include "helper_child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace orvane::stress {
namespace {

const std::string kListening = "Orvane helper listening on http://127.0.0.1:45510";
const std::string kShutdown = "Shutdown signal received, stopping Orvane helper";
constexpr std::size_t kSamples = 50;
std::atomic<pid_t> running_child{0};

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

long status_field(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (starts_with(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

}  // namespace

std::unique_ptr<HelperChild> HelperChild::start(const ChildOptions& options, std::string* error) {
  auto deadline = Clock::now() + options.port_wait;
  for (;;) {
    while (!port_bindable(kControlPort)) {
      if (Clock::now() >= deadline) {
        *error = "port 45510 stayed taken for " + std::to_string(options.port_wait.count()) + " s";
        return nullptr;
      }
      std::this_thread::sleep_for(200ms);
    }
    std::unique_ptr<HelperChild> child(new HelperChild());
    if (!child->launch(options, error)) return nullptr;
    auto listening_deadline = Clock::now() + 15s;
    for (;;) {
      if (child->counts().listening > 0) return child;
      if (!child->running()) break;
      if (Clock::now() >= listening_deadline) {
        *error = "no listening line within 15 s";
        return nullptr;
      }
      std::this_thread::sleep_for(5ms);
    }
    // It ended before listening: someone else took the port in between, or it cannot start.
    auto lines = child->other_lines();
    bool taken = false;
    for (const auto& line : lines) taken = taken || line.find("AddrInUse") != std::string::npos;
    if (!taken || Clock::now() >= deadline) {
      *error = "the helper ended at start-up: " +
               (lines.empty() ? std::string("no output") : lines.front());
      return nullptr;
    }
  }
}

bool HelperChild::launch(const ChildOptions& options, std::string* error) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  const char* binary = options.binary.c_str();
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  for (const auto& entry : options.environment)
    environment.push_back(const_cast<char*>(entry.c_str()));
  environment.push_back(nullptr);
  char* const arguments[] = {const_cast<char*>(binary), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Nothing else of ours (a lock file the suite was started under, say) goes to the helper.
    ::close_range(3, ~0u, 0);
    if (options.open_files) {
      rlimit limit{*options.open_files, *options.open_files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execve(binary, arguments, environment.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid_ > 0) running_child = pid_;
  if (pid_ < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(err[0]);
    return false;
  }
  out_fd_ = out[0];
  err_fd_ = err[0];
  reader_ = std::thread([this] { drain(); });
  return true;
}

pid_t HelperChild::current() { return running_child; }

HelperChild::~HelperChild() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t mine = pid_;
  if (mine > 0) running_child.compare_exchange_strong(mine, 0);
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void HelperChild::drain() {
  std::string pending[2];
  bool open[2] = {true, true};
  int fds[2] = {out_fd_, err_fd_};
  char buffer[65536];
  // Ends when both pipes are closed (the child has exited) or when asked to, and the pipes have
  // nothing more.
  while (open[0] || open[1]) {
    pollfd p[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
    int r = ::poll(p, 2, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      if (stop_reading_) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        open[i] = false;
        continue;
      }
      pending[i].append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0, end;
      while ((end = pending[i].find('\n', start)) != std::string::npos) {
        take_line(i == 1, pending[i].substr(start, end - start));
        start = end + 1;
      }
      pending[i].erase(0, start);
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!pending[i].empty()) take_line(i == 1, pending[i] + " (no line end)");
  }
}

void HelperChild::take_line(bool error_stream, std::string line) {
  auto now = Clock::now();
  std::lock_guard guard(lock_);
  if (!error_stream) {
    if (line == kListening) {
      ++counts_.listening;
      return;
    }
    if (starts_with(line, "Client connected on proxy port ")) {
      ++counts_.connected;
      return;
    }
    if (starts_with(line, "Client disconnected from proxy port ")) {
      ++counts_.disconnected;
      return;
    }
    if (starts_with(line, "Proxy on port ") &&
        line.find(" ended with error: ") != std::string::npos) {
      ++counts_.relay_errors;
      if (other_.size() < kSamples) other_.push_back("stdout: " + line);
      return;
    }
    if (starts_with(line, "Failed to reach ")) {
      ++counts_.unreachable;
      if (other_.size() < kSamples) other_.push_back("stdout: " + line);
      return;
    }
    if (line == kShutdown) {
      ++counts_.shutdown;
      if (!shutdown_at_) shutdown_at_ = now;
      return;
    }
  } else {
    static constexpr std::string_view serving = "Error serving connection: ";
    if (starts_with(line, serving)) {
      ++counts_.serving_errors;
      auto text = line.substr(serving.size());
      if (serving_texts_.size() < kSamples || serving_texts_.count(text)) ++serving_texts_[text];
      return;
    }
    if (starts_with(line, "Error accepting connection: ")) {
      ++counts_.accept_errors;
      if (accept_lines_.size() < kSamples) accept_lines_.push_back(line);
      return;
    }
  }
  ++counts_.other;
  if (other_.size() < kSamples) other_.push_back((error_stream ? "stderr: " : "stdout: ") + line);
}

bool HelperChild::running() {
  if (status_) return false;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return false;
  }
  return true;
}

long HelperChild::rss_kib() { return status_field(pid_, "VmRSS"); }
long HelperChild::threads() { return status_field(pid_, "Threads"); }

long HelperChild::open_fds() {
  std::string path = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return -1;
  long count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

long HelperChild::wait_fds(long expected, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    long count = open_fds();
    if (count == expected || Clock::now() >= deadline) return count;
    std::this_thread::sleep_for(20ms);
  }
}

LineCounts HelperChild::counts() {
  std::lock_guard guard(lock_);
  return counts_;
}

std::vector<std::string> HelperChild::other_lines() {
  std::lock_guard guard(lock_);
  return other_;
}

std::map<std::string, long> HelperChild::serving_error_texts() {
  std::lock_guard guard(lock_);
  return serving_texts_;
}

std::vector<std::string> HelperChild::accept_error_lines() {
  std::lock_guard guard(lock_);
  return accept_lines_;
}

std::optional<Clock::time_point> HelperChild::shutdown_line_at() {
  std::lock_guard guard(lock_);
  return shutdown_at_;
}

void HelperChild::signal(int number) {
  if (pid_ > 0 && running()) ::kill(pid_, number);
}

std::optional<int> HelperChild::wait_exit(std::chrono::milliseconds timeout,
                                          Clock::time_point* exited_at) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!running()) {
      if (exited_at) *exited_at = Clock::now();
      // Let the reader collect the last lines.
      stop_reading_ = true;
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

std::string HelperChild::stop(std::chrono::milliseconds timeout) {
  if (!running())
    return "the helper had already ended (status " + std::to_string(status_.value_or(-999)) + ")";
  signal(SIGTERM);
  auto status = wait_exit(timeout);
  if (!status) return "no exit within " + std::to_string(timeout.count()) + " ms of SIGTERM";
  if (*status != 0) return "exit status " + std::to_string(*status) + " after SIGTERM";
  if (counts().shutdown != 1) return "the shutdown line was not printed once";
  return {};
}

}  // namespace orvane::stress
