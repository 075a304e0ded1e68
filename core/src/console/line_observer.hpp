// set_line_observer: how tests that run the server in-process watch its console lines.
//
// The observer is called at the call, under the stream's queue lock, so it sees every line of the
// stream in call order, those the queue then drops included (never the dropped-lines notice).
// Null (the default) means none.
#pragma once

#include <string_view>

namespace orvane::console {

enum class Stream { out, err };
using LineObserver = void (*)(Stream stream, std::string_view line);
void set_line_observer(LineObserver observer);

}  // namespace orvane::console
