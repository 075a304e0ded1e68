// open_listener: how this process opens a TCP listener (control server and relays alike):
// an IPv4 socket, non-blocking and close-on-exec, SO_REUSEADDR on (so ports left in TIME_WAIT are
// usable at once), bound and listening with a backlog of 128, then registered with the acceptor's
// reactor. On failure the failing step's error is returned, with the step and the address as its
// context ("bind 127.0.0.1:45510: Address already in use (os error 98)").
//
// adopt_listener registers a listening descriptor (one opened above, or one passed to the process
// and checked, see passed_listener.hpp) with the acceptor's reactor.
//
// accept_connection takes one connection waiting on a listener, never waiting itself: the
// descriptor (non-blocking and close-on-exec), or the system error of accept4 (EAGAIN when none is
// waiting). adopt_connection makes a connected or accepted stream socket one of `executor`'s
// reactor: the one path by which sockets reach a reactor, for the control connections, the relays'
// clients and their targets alike. Its error is a system error (code() the errno value) unless
// Asio failed for a reason of its own, which has no errno value (is_system() false, code() 0).
//
// Descriptors go in and out as OwnedFd: one that is not handed on is closed, on failure too.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "orvane_helper/error.hpp"
#include "orvane_helper/owned_fd.hpp"

namespace orvane {

inline constexpr int kListenBacklog = 128;

std::optional<Error> open_listener(asio::ip::tcp::acceptor& acceptor,
                                   const asio::ip::address_v4& address, std::uint16_t port);

std::optional<Error> adopt_listener(asio::ip::tcp::acceptor& acceptor, OwnedFd fd);

// With `peer`, the address of the other end is written there (as accept4 gives it).
Result<OwnedFd> accept_connection(asio::ip::tcp::acceptor& listener,
                                  asio::ip::tcp::endpoint* peer = nullptr);

// Closes an accepted connection at once, with a reset: nothing is read from or written to it, and
// no TIME_WAIT entry is left behind for each client of a loop that keeps connecting.
void refuse_connection(OwnedFd connection);

Result<asio::ip::tcp::socket> adopt_connection(const asio::any_io_executor& executor, OwnedFd fd,
                                               asio::ip::tcp protocol = asio::ip::tcp::v4());

}  // namespace orvane
