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
//
// `known_held`, when given, marks ports the caller knows to be held by listeners of its own: they
// are passed over without a system call (with many live relays, probing them one by one was most
// of the cost of starting a relay). Any other taken port is still found by trying it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <bitset>
#include <cstdint>
#include <optional>

namespace orvane {

using PortSet = std::bitset<65536>;

std::optional<asio::ip::tcp::acceptor> get_available_port(asio::io_context& context,
                                                          std::uint16_t start, std::uint16_t end,
                                                          const PortSet* known_held = nullptr);

}  // namespace orvane
