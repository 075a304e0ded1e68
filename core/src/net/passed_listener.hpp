// A listening socket handed to the process at start (by the service manager) instead of one it
// opens itself.
//
// check_passed_listener accepts `fd` only when it is a listening TCP socket on exactly `address`
// and `port`, and then makes it non-blocking and close-on-exec. Anything else is refused with a
// fixed error that says what was passed ("a UDP socket", "a socket on 127.0.0.1:45511", ...), and
// the descriptor is left as it is. It only inspects the socket: nothing is bound or closed.
//
// A checked descriptor is then adopted like any listener (adopt_listener, listener.hpp). Closing
// the acceptor later closes only this process's descriptor: the socket, with any connections
// waiting in its backlog, stays with whoever passed it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "orvane_helper/error.hpp"

namespace orvane {

std::optional<Error> check_passed_listener(int fd, const asio::ip::address_v4& address,
                                           std::uint16_t port);

// The refusal for a passed set of `count` sockets when exactly one is expected.
Error wrong_passed_socket_count(int count, const asio::ip::address_v4& address, std::uint16_t port);

}  // namespace orvane
