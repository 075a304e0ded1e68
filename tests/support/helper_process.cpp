#include "helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>

namespace orvane::test {
namespace {
using Clock = std::chrono::steady_clock;
}

HelperProcess::HelperProcess(HelperProcessOptions options, StdoutPipe stdout_pipe)
    : stdout_held_(stdout_pipe.held) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  if (stdout_pipe.bytes) ::fcntl(out[0], F_SETPIPE_SZ, *stdout_pipe.bytes);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (options.close_stdout) ::close(1);
    if (options.open_files) {
      rlimit limit{*options.open_files, *options.open_files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execl(kBinary, kBinary, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

HelperProcess::~HelperProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void HelperProcess::split(std::string& pending, std::vector<std::string>& lines) {
  std::size_t start = 0, end;
  while ((end = pending.find('\n', start)) != std::string::npos) {
    lines.push_back(pending.substr(start, end - start));
    start = end + 1;
  }
  pending.erase(0, start);
}

void HelperProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{stdout_held_ ? -1 : out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n <= 0) continue;
    if (i == 0) {
      out_pending_.append(buffer, static_cast<std::size_t>(n));
      split(out_pending_, out_lines_);
    } else {
      err_pending_.append(buffer, static_cast<std::size_t>(n));
      split(err_pending_, err_lines_);
    }
  }
}

bool HelperProcess::wait_until(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    pump(20ms);
  }
}

bool HelperProcess::wait_for_out_line(const std::string& line, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] { return std::find(out_lines_.begin(), out_lines_.end(), line) != out_lines_.end(); },
      timeout);
}

bool HelperProcess::wait_for_err_line(const std::string& line, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] { return std::find(err_lines_.begin(), err_lines_.end(), line) != err_lines_.end(); },
      timeout);
}

std::optional<std::string> HelperProcess::wait_for_err_prefix(const std::string& prefix,
                                                              std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  wait_until(
      [&] {
        for (const auto& line : err_lines_) {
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

void HelperProcess::signal(int number) {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> HelperProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      // Collect what is still in the pipes.
      for (int i = 0; i < 5; ++i) pump(10ms);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    pump(10ms);
  }
}

std::vector<std::string> HelperProcess::out_lines() {
  pump(0ms);
  return out_lines_;
}

std::vector<std::string> HelperProcess::err_lines() {
  pump(0ms);
  return err_lines_;
}

}  // namespace orvane::test
