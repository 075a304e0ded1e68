/*
 * Collects console lines in two process-wide lists, one per stream, guarded by a single mutex. The
 * observer checks each line, then appends it only while a capture is on; the waits poll the same
 * lists. The capture object holds no state of its own, so a second one alive at once would clear
 * the first's lines and, when destroyed, end recording for both.
 */
#include "console_capture.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "console_line_check.hpp"

namespace orvane::test {
namespace {

std::mutex lock;
std::vector<std::string> out, err;
bool capturing = false;

void observe(console::Stream stream, std::string_view line) {
  // Done before taking the lock, so a reporter that reads the captured lines cannot deadlock on
  // this non-recursive mutex.
  check_console_line(
      "the in-process console",
      stream == console::Stream::out ? console::lines::Stream::out : console::lines::Stream::err,
      line);
  std::lock_guard guard(lock);
  if (capturing) (stream == console::Stream::out ? out : err).emplace_back(line);
}

}  // namespace

void watch_console() { console::set_line_observer(&observe); }

ConsoleCapture::ConsoleCapture() {
  // Drops lines left by an earlier capture; clear() locks the mutex itself, so it must stay
  // outside the block below.
  clear();
  {
    std::lock_guard guard(lock);
    capturing = true;
  }
  watch_console();
}

ConsoleCapture::~ConsoleCapture() {
  std::lock_guard guard(lock);
  capturing = false;
}

std::vector<std::string> ConsoleCapture::out_lines() const {
  std::lock_guard guard(lock);
  return out;
}

std::vector<std::string> ConsoleCapture::err_lines() const {
  std::lock_guard guard(lock);
  return err;
}

void ConsoleCapture::clear() {
  std::lock_guard guard(lock);
  out.clear();
  err.clear();
}

bool ConsoleCapture::wait_for(console::Stream stream, const std::string& line,
                              std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      // Released before the sleep, since observe needs it to append the awaited line.
      std::lock_guard guard(lock);
      auto& lines = stream == console::Stream::out ? out : err;
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ConsoleCapture::wait_for_count(console::Stream stream, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard guard(lock);
      if ((stream == console::Stream::out ? out : err).size() >= count) return true;
    }
    // Tested after the count, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace orvane::test
