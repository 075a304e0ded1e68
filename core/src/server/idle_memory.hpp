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

namespace orvane {

// Counts one live control connection for as long as it exists. Made and destroyed on the
// connection's own thread, inside its task.
class ConnectionCount {
 public:
  ConnectionCount();
  ~ConnectionCount();
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
};

}  // namespace orvane
