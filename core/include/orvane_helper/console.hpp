// Console: the process's only report, and one the service never waits for.
//
// Each call hands one whole line (the text; the newline is added) to its stream's queue and
// returns at once. A writer thread of the stream's own writes the queued lines in order, each with
// one write, so lines from different threads never mix and standard output is flushed at every
// line end, also when it is a pipe or a file. A failed write is ignored.
//
// A stream that nobody reads (a paused terminal, a stalled log pipe) costs a bounded queue: at
// most 1024 lines or 256 KiB (a longer line still goes into an empty queue). A line that does not
// fit is dropped and counted; once there is room again, and at the latest when the queue has been
// written out, the writer writes "Dropped N console lines while output was blocked" on that
// stream, in the place of the lines it lost.
//
// When no thread can be started for a stream, its lines are written at the call instead.
//
// The text of every console line is fixed: users' scripts and log filters match it, and the manual
// page quotes it. Each one is composed by its function in the catalogue of console lines
// (core/src/console/lines.hpp), and no call prints anything else.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvane::console {

void out_line(std::string_view text);
void err_line(std::string_view text);

// Waits until both streams have written every queued line, or until `limit` has passed: at exit,
// a stream nobody reads must not keep the process alive. True when everything was written.
bool flush(std::chrono::milliseconds limit);

}  // namespace orvane::console
