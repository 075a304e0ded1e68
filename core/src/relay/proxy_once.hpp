// proxy_once: the body of one relay task. Waits at most `accept_deadline` for one client on the
// relay's listener, connects it to `target` and copies bytes both ways until both sides have
// finished, then closes the target connection, the client connection and the listener, in that
// order.
//
// The listener stays open but is never accepted from again once a client has come, so its port
// stays taken for the life of the relay and later clients wait in the backlog until the listener
// is closed (the system then resets them). When no client comes, or the accept fails, the relay
// ends silently and its port is free again.
//
// Lines on standard output, in this order when they occur, N being the listener's port (0 when
// its address cannot be read):
//   "Client connected on proxy port N"
//   "Failed to reach TARGET: ERROR"   (TARGET escaped; then the client is closed unwritten)
//   "Proxy on port N ended with error: ERROR"
//   "Client disconnected from proxy port N"
//
// Must be spawned on a strand of its own; `lookups` runs the target's name lookup, if it needs
// one. Every socket it holds is closed on every outcome, cancellation included.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

namespace orvane {

class BlockingPool;

asio::awaitable<void> proxy_once(asio::ip::tcp::acceptor listener, std::string target,
                                 BlockingPool& lookups, std::chrono::milliseconds accept_deadline);

}  // namespace orvane
