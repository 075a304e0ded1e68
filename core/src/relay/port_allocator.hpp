// get_available_port: gives a new relay a loopback port of its own by binding the relay's listener
// itself, so the port is held from the moment it is chosen.
//
// Tries the ports from `start` to `end` - 1 in ascending order, opening a listener on 127.0.0.1
// with open_listener (address reuse on, backlog 128, non-blocking, close-on-exec) and returns the
// first one that opens, registered with `context`. Since the listener is never let go between the
// search and its use, two concurrent callers can never be handed the same port, and an absent
// result means every port of the range really is taken. Ports held only by connections of an
// earlier relay (TIME_WAIT included) count as free; a port on which another socket listens on
// 127.0.0.1 or 0.0.0.0 is skipped. start >= end gives absent without creating a socket.
// Prints nothing. Thread-safe: it touches no shared state.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

namespace orvane {

std::optional<asio::ip::tcp::acceptor> get_available_port(asio::io_context& context,
                                                          std::uint16_t start, std::uint16_t end);

}  // namespace orvane
