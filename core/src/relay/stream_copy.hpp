// copy_bidirectional: joins two connected streams, byte for byte in both directions, until both
// directions have finished or one has failed.
//
// Each direction owns one 8192-byte buffer, allocated when copying starts and released when the
// direction ends. It reads only when its buffer has been written out, so a slow receiver makes the
// relay stop reading from the sender and TCP flow control passes the pressure back. A direction
// whose sender keeps the buffer full moves those bytes through a pipe of its own with splice
// instead (two more descriptors while it lives), under the same bound of 8192 bytes held. End of
// stream is passed on with shutdown(SHUT_WR) once every byte has been written (a peer that is
// already gone, ENOTCONN, counts as done); the other direction carries on. A read, write or
// shutdown failure, or a write that accepts no bytes ("write zero byte into writer"), ends both
// directions at once and is the result; bytes still held for the other direction are dropped. There
// is no idle time limit.
//
// With `parking`, a request to park (relay/relay_registry.hpp) stops both directions once each
// has written out every byte it read, none read after; neither closes nor shuts anything down for
// it. The outcome then says parked, and the streams can go on where they stand, in this process or
// the next. A direction that had already finished stays finished: its end of stream is read again.
//
// Both directions run on the calling coroutine's executor, which must never run two handlers at
// once (for a relay, PendingRelay::launch ensures it). The streams must be non-blocking; neither
// is closed here.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>

#include "orvane_helper/error.hpp"

namespace orvane {

inline constexpr std::size_t kCopyBufferSize = 8192;

class RegisteredRelay;

struct CopyOutcome {
  std::optional<Error> failure;
  bool parked = false;  // stopped by a request to park, nothing held (never with a failure)
};

asio::awaitable<CopyOutcome> copy_bidirectional(asio::ip::tcp::socket& client,
                                                asio::ip::tcp::socket& target,
                                                RegisteredRelay* parking = nullptr);

}  // namespace orvane
