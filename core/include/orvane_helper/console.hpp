// Console: the process's only report. Each call writes one whole line (the text and a newline)
// under the stream's lock, so lines from different threads never mix. Standard output is flushed
// at every line end, also when it is a pipe or a file. A failed write is ignored.
#pragma once

#include <string_view>

namespace orvane::console {

void out_line(std::string_view text);
void err_line(std::string_view text);

// Tests that run the server in-process watch its lines through an observer, called under the
// stream's lock after the line is written. Null (the default) means no observer.
enum class Stream { out, err };
using LineObserver = void (*)(Stream stream, std::string_view line);
void set_line_observer(LineObserver observer);

}  // namespace orvane::console
