// Every console line a test sees must be in the catalogue of console lines (console/lines.hpp).
//
// in_catalogue() matches one line against the catalogue's entries of the stream it was printed
// on: the fixed text exactly, a number placeholder by decimal digits, a text placeholder by at
// least one character. check_console_line() hands a line that none matches to the reporter the
// test program set (test_main.cpp fails the running test); without one, it is written to standard
// error. The in-process capture (console_capture.hpp) and the helper child (helper_process.hpp)
// check every line they see. Thread-safe.
#pragma once

#include <string_view>

#include "console/lines.hpp"

namespace orvane::test {

// `printed_on` is out or err: the stream the line came from.
bool in_catalogue(console::lines::Stream printed_on, std::string_view line);

// `origin` says who printed it ("in-process console", "helper child").
using UnlistedLineReporter = void (*)(std::string_view origin, console::lines::Stream printed_on,
                                      std::string_view line);
void set_unlisted_line_reporter(UnlistedLineReporter reporter);

void check_console_line(std::string_view origin, console::lines::Stream printed_on,
                        std::string_view line);

}  // namespace orvane::test
