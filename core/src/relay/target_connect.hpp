// Connecting a relay to its target.
//
// connect_target resolves the target's host (a numeric one is used as it is; anything else is
// looked up on `lookups`, see relay_target.hpp and host_lookup.hpp) and hands the addresses, with
// the target's port, to connect_in_order. connect_in_order tries them one after another: a
// non-blocking, close-on-exec socket of the address's family, a non-blocking connect, a wait until
// writable and the pending socket error. The first that connects ends the search; when all fail,
// the error of the last one tried is the result; an empty list gives "could not resolve to any
// address". There is no time limit of our own: each attempt lasts until the system reports success
// or failure. No socket option is set. On success `connected` holds the connection, made on the
// coroutine's executor, and `mark` marks it as one of the helper's own in `own` (from before it
// connects; see relay/own_connections.hpp), until the mark is dropped. A lookup waits in the
// queue of `account`, the user the relay is charged to (runtime/blocking_pool.hpp).
//
// A cancellation through `give_up`, at any point of the lookup or the attempts, ends the search at
// once with "operation aborted": the attempt's half-made socket is closed and unmarked, nothing
// is connected, and the lookup's result, should it come later, is dropped.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <span>

#include "orvane_helper/error.hpp"
#include "relay/own_connections.hpp"
#include "relay/relay_target.hpp"

namespace orvane {

class BlockingPool;

asio::awaitable<std::optional<Error>> connect_target(const RelayTarget& target,
                                                     BlockingPool& lookups, uid_t account,
                                                     OwnConnections& own,
                                                     asio::ip::tcp::socket& connected,
                                                     OwnConnections::Entry& mark,
                                                     asio::cancellation_slot give_up = {});

// Without `own` (and `mark`), nothing is marked.
asio::awaitable<std::optional<Error>> connect_in_order(
    std::span<const asio::ip::tcp::endpoint> addresses, asio::ip::tcp::socket& connected,
    OwnConnections* own = nullptr, OwnConnections::Entry* mark = nullptr,
    asio::cancellation_slot give_up = {});

}  // namespace orvane
