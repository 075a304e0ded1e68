// ConsoleCapture: collects the console lines the in-process server writes while it exists, so
// wire tests can check them. One at a time per process.
//
// The console's observer stays installed once a capture or watch_console() has put it there: every
// line is checked against the catalogue of console lines (console_line_check.hpp), captured or not.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "console/line_observer.hpp"

namespace orvane::test {

// Checks every console line of the process from now on (test_main.cpp calls it first).
void watch_console();

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();

  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  // Waits (bounded) until the stream holds a line equal to `line`.
  bool wait_for(console::Stream stream, const std::string& line,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  // Waits until the stream holds at least `count` lines.
  bool wait_for_count(console::Stream stream, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  void clear();
};

}  // namespace orvane::test
