// open_listener: how this process opens a TCP listener (control server and relays alike):
// an IPv4 socket, non-blocking and close-on-exec, SO_REUSEADDR on (so ports left in TIME_WAIT are
// usable at once), bound and listening with a backlog of 128, then registered with the acceptor's
// reactor. On failure the socket is closed and the failing step's error returned, with the step
// and the address as its context ("bind 127.0.0.1:45510: Address already in use (os error 98)").
//
// adopt_listener registers a listening descriptor (one opened above, or one passed to the process
// and checked, see passed_listener.hpp) with the acceptor's reactor; on failure the descriptor is
// closed.
//
// accept_connection takes one connection waiting on a listener, never waiting itself: the
// descriptor (non-blocking and close-on-exec), or the system error of accept4 (EAGAIN when none is
// waiting). adopt_connection makes it a socket of `executor`'s reactor; on failure the descriptor
// is closed, and the error is a system error (code() the errno value) unless Asio failed for a
// reason of its own, which has no errno value (is_system() false, code() 0).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "orvane_helper/error.hpp"

namespace orvane {

inline constexpr int kListenBacklog = 128;

std::optional<Error> open_listener(asio::ip::tcp::acceptor& acceptor,
                                   const asio::ip::address_v4& address, std::uint16_t port);

std::optional<Error> adopt_listener(asio::ip::tcp::acceptor& acceptor, int fd);

Result<int> accept_connection(asio::ip::tcp::acceptor& listener);

Result<asio::ip::tcp::socket> adopt_connection(const asio::any_io_executor& executor, int fd);

}  // namespace orvane
