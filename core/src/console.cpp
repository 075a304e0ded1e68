#include "orvane_helper/console.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace orvane::console {
namespace {

std::mutex out_lock;
std::mutex err_lock;
std::atomic<LineObserver> line_observer{nullptr};

// One writev per line keeps the line whole even for readers that see partial writes; the loop
// only matters for lines longer than a pipe's atomic size.
void write_line(int fd, std::string_view text) {
  static const char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                    {const_cast<char*>(&newline), 1}};
  int first = 0;
  while (first < 2) {
    ssize_t written = ::writev(fd, parts + first, 2 - first);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto left = static_cast<size_t>(written);
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

}  // namespace

void out_line(std::string_view text) {
  std::lock_guard guard(out_lock);
  write_line(STDOUT_FILENO, text);
  if (auto observer = line_observer.load(std::memory_order_acquire)) observer(Stream::out, text);
}

void err_line(std::string_view text) {
  std::lock_guard guard(err_lock);
  write_line(STDERR_FILENO, text);
  if (auto observer = line_observer.load(std::memory_order_acquire)) observer(Stream::err, text);
}

void set_line_observer(LineObserver observer) {
  line_observer.store(observer, std::memory_order_release);
}

}  // namespace orvane::console
