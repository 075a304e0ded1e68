#include "orvane_helper/console.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "console/line_observer.hpp"
#include "console/lines.hpp"
#include "runtime/library_thread.hpp"

namespace orvane::console {
namespace {

constexpr std::size_t kMaxQueuedLines = 1024;
constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

std::atomic<LineObserver> line_observer{nullptr};

// Whether standard error is the journal: systemd names the stream it connected in JOURNAL_STREAM
// as "device:inode", and the descriptor is that one only while its device and inode match (a
// shell started from a unit inherits the variable with standard error redirected elsewhere).
bool stderr_is_journal() {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  std::string_view text(named);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  auto [device_end, device_ec] = std::from_chars(text.data(), text.data() + colon, device);
  auto [inode_end, inode_ec] =
      std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  if (device_ec != std::errc() || device_end != text.data() + colon || inode_ec != std::errc() ||
      inode_end != text.data() + text.size()) {
    return false;
  }
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

// The journal reads a leading "<N>" as the line's priority and strips it: standard error's lines
// are errors (3, as sd-daemon's SD_ERR). A terminal or a file never sees the prefix.
std::string_view err_prefix() {
  static const std::string_view prefix = stderr_is_journal() ? "<3>" : "";
  return prefix;
}
// Decided once, when the process starts (and at the latest at the first line).
[[maybe_unused]] const std::string_view err_prefix_at_start = err_prefix();

// One writev per line keeps the line whole even for readers that see partial writes; the loop
// only matters for lines longer than a pipe's atomic size.
void write_line(int fd, std::string_view prefix, std::string_view text) {
  static const char newline = '\n';
  iovec parts[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                    {const_cast<char*>(text.data()), text.size()},
                    {const_cast<char*>(&newline), 1}};
  int first = 0;
  while (first < 3) {
    ssize_t written = ::writev(fd, parts + first, 3 - first);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto left = static_cast<size_t>(written);
    while (first < 3 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 3) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

std::string dropped_notice(std::uint64_t count) { return lines::dropped_lines(count); }
// With a count of 20 digits, the most a 64-bit count has, in the place of the template's "{N}".
constexpr std::size_t kLongestNotice = lines::kDroppedLines.text.size() - 3 + 20;

struct Channel {
  enum class Writer { not_started, running, none };

  Channel(int descriptor, std::string_view line_prefix) : fd(descriptor), prefix(line_prefix) {}

  const int fd;
  const std::string_view prefix;  // before each line, the newline is after it
  std::mutex lock;
  std::condition_variable queued;
  std::condition_variable written;
  std::deque<std::string> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  bool writing = false;  // the writer holds a line taken from the queue
  Writer writer = Writer::not_started;

  bool fits(std::size_t count, std::size_t size) const {
    return lines.empty() ||
           (lines.size() + count <= kMaxQueuedLines && bytes + size <= kMaxQueuedBytes);
  }
  void push(std::string line) {
    bytes += line.size();
    lines.push_back(std::move(line));
  }
  bool idle() const { return writer != Writer::running || (lines.empty() && !dropped && !writing); }
};

void drain(Channel& channel) {
  std::unique_lock guard(channel.lock);
  for (;;) {
    channel.queued.wait(guard, [&] { return !channel.lines.empty() || channel.dropped > 0; });
    std::string line;
    if (!channel.lines.empty()) {
      line = std::move(channel.lines.front());
      channel.lines.pop_front();
      channel.bytes -= line.size();
    } else {
      line = dropped_notice(channel.dropped);
      channel.dropped = 0;
    }
    channel.writing = true;
    guard.unlock();
    write_line(channel.fd, channel.prefix, line);
    guard.lock();
    channel.writing = false;
    if (channel.idle()) channel.written.notify_all();
  }
}

// Never destroyed: a writer may still be blocked in a write when the process exits.
Channel& channel_of(Stream stream) {
  static Channel* const out = new Channel(STDOUT_FILENO, "");
  static Channel* const err = new Channel(STDERR_FILENO, err_prefix());
  return stream == Stream::out ? *out : *err;
}

void enqueue(Stream stream, std::string_view text) {
  Channel& channel = channel_of(stream);
  std::lock_guard guard(channel.lock);
  if (auto observer = line_observer.load(std::memory_order_acquire)) observer(stream, text);
  if (channel.writer == Channel::Writer::not_started) {
    try {
      start_library_thread([&channel] { drain(channel); }).detach();
      channel.writer = Channel::Writer::running;
    } catch (const std::system_error&) {
      channel.writer = Channel::Writer::none;
    }
  }
  if (channel.writer == Channel::Writer::none) {
    write_line(channel.fd, channel.prefix, text);
    return;
  }
  if (channel.dropped > 0) {
    // Judged by the notice's longest form, so that a stream that keeps dropping builds no text.
    if (!channel.fits(2, kLongestNotice + text.size())) {
      ++channel.dropped;
      return;
    }
    channel.push(dropped_notice(channel.dropped));
    channel.dropped = 0;
  } else if (!channel.fits(1, text.size())) {
    ++channel.dropped;
    return;
  }
  channel.push(std::string(text));
  channel.queued.notify_one();
}

}  // namespace

void out_line(std::string_view text) { enqueue(Stream::out, text); }

void err_line(std::string_view text) { enqueue(Stream::err, text); }

bool flush(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool all_written = true;
  for (Stream stream : {Stream::out, Stream::err}) {
    Channel& channel = channel_of(stream);
    std::unique_lock guard(channel.lock);
    if (!channel.written.wait_until(guard, deadline, [&] { return channel.idle(); })) {
      all_written = false;
    }
  }
  return all_written;
}

void set_line_observer(LineObserver observer) {
  line_observer.store(observer, std::memory_order_release);
}

}  // namespace orvane::console
