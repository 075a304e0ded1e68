// get_available_port: gives a new relay a loopback port of its own by binding the relay's listener
// itself, so the port is held from the moment it is chosen.
//
// Tries the ports from `start` to `end` - 1 in ascending order, opening a listener on 127.0.0.1
// with open_listener (address reuse on, backlog 128, non-blocking, close-on-exec) and returns the
// first one that opens, registered with `context`, its port entered in `registry` for `owner`'s
// relay (on `context`, its worker). A port with an entry already is passed over without a system
// call: it belongs to a live relay of the caller's, whose listener may already be closed. A port
// that opens but has been entered meanwhile is closed again and passed over, so two callers,
// concurrent or not, never get the same port while its first relay lives. Ports held only by
// connections of an earlier relay (TIME_WAIT included) count as free; a port on which another
// socket listens on 127.0.0.1 or 0.0.0.0 is skipped.
//
// The result is one of three:
//   - the listener and its port's entry;
//   - absent (an empty optional): every port of the range is taken, or start >= end (then no
//     socket is made);
//   - an error: the process ran out of a resource every port needs (descriptors, kernel memory,
//     epoll watches: EMFILE, ENFILE, ENOBUFS, ENOMEM, ENOSPC). The search stops at the first such
//     failure, since trying the other ports would fail the same way, and the error says why.
// Prints nothing. Thread-safe.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "orvane_helper/error.hpp"
#include "relay/relay_registry.hpp"
#include "shares/requester.hpp"

namespace orvane {

struct AvailablePort {
  asio::ip::tcp::acceptor listener;
  RegisteredRelay relay;  // the port's entry
};

Result<std::optional<AvailablePort>> get_available_port(asio::io_context& context,
                                                        std::uint16_t start, std::uint16_t end,
                                                        RelayRegistry& registry,
                                                        const Requester& owner = {});

}  // namespace orvane
