// Giving memory back after a burst of connections.
//
// Each connection's buffers and task frame come from the allocator's per-thread arenas; when a
// burst of thousands of connections ends, the freed memory stays in those arenas, scattered
// between live blocks, and the process keeps its peak size for good. So when the last control
// connection closes, a trim of every arena is scheduled a moment later, and runs if the helper
// is still without connections then. At most one trim is pending at a time and nothing is
// scheduled while connections stay open, so a busy helper pays nothing per request and an idle
// one never wakes up.
#pragma once

#include "runtime/activity_count.hpp"

namespace orvane {

// The quiet hook of the control connections' count (serve makes it with this one): schedules the
// trim, which runs if `connections` is still at zero a moment later. Never blocks for long.
void trim_memory_when_quiet(const ActivityCount& connections);

}  // namespace orvane
