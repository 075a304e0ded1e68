// Who is at the other end of a loopback TCP connection: the uid that owns the socket there, as
// the kernel's socket diagnostics tell it (what `ss -e` shows as uid).
//
// Each connection is asked about with two SOCK_DIAG_BY_FAMILY requests for its exact 4-tuple
// (TCP, every state, no cookie, NLM_F_REQUEST only): one for the other end's socket, whose local
// end is our remote and whose remote end our local, which names its owner; then one for our own
// socket, whose answer must carry the inode fstat gives for the descriptor. A 4-tuple names a
// connection only while it lives: once ours was reset, a new connection from the same address and
// port may hold it, and the other end's socket found then is someone else's. The kernel takes the
// requests in order, so an own socket still there when the second is taken was there for the
// first, and the other end found is ours; one that has gone (the kernel then finds the new
// connection, or the listener) shows another inode, and the answer is never taken.
//
// The requests go over the process's one netlink socket, socket(AF_NETLINK, SOCK_RAW |
// SOCK_CLOEXEC, NETLINK_SOCK_DIAG), opened by open_peer_lookup or by the first lookup and kept (so
// a lookup needs no descriptor of its own; lookups take turns on it). The kernel answers while it
// takes the requests, so the receive never waits long: at most kDiagnosticsWait, then the lookup
// fails. Works unprivileged, in the caller's own network namespace. The uid is as this process's
// user namespace sees it: the overflow uid, which names no one user, fails the lookup.
//
// identify_peer is what a server calls on one connection it accepted: its ends are read from the
// socket. identify_peers does the same for a burst of connections accepted on one listener, their
// ends known: their requests go to the kernel in one message and their answers are read in one
// call, so a burst costs two system calls for the lookups (and an fstat each), not two per
// connection. Each gives the other end's owner and its socket's inode, which names that socket for
// as long as it is open.
//
// A lookup fails (an Error, never an exception) when netlink is refused, and when the other end is
// no more (peer_has_gone): no socket has the 4-tuple, ours is not the one that has it (ours was
// reset), or the socket there is held by no process (a connection closed by its owner lingers in
// the kernel without one; its uid would read 0). A listener the kernel may find instead of a
// connection is not the socket asked about either. All are thread-safe; the shared netlink socket
// is the only state they keep between calls.
#pragma once

#include <sys/types.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_helper/error.hpp"

namespace orvane {

inline constexpr std::chrono::milliseconds kDiagnosticsWait{100};

// Opens the netlink socket the lookups share, if it is not open yet: done while descriptors are
// plentiful, so that lookups never want one. A failure is only returned; a later lookup tries
// again.
std::optional<Error> open_peer_lookup();

// The uid the kernel shows for a user outside this process's user namespace: read from
// /proc/sys/fs/overflowuid as the process starts (before it confines itself), 65534 when that
// cannot be read.
uid_t overflow_uid();

struct PeerSocket {
  uid_t uid;
  std::uint64_t inode;
};

// `connection`: a connected TCP socket's descriptor.
Result<PeerSocket> identify_peer(int connection);

// A connection accepted on a listener: its descriptor and the other end's address, as accept gave
// it; its own end is the listener's address.
struct AcceptedConnection {
  int fd;
  asio::ip::tcp::endpoint remote;
};
// At most kMaxPeersAsked `connections`, each accepted on `local`; one result for each, in order.
inline constexpr std::size_t kMaxPeersAsked = 16;
std::vector<Result<PeerSocket>> identify_peers(const asio::ip::tcp::endpoint& local,
                                               std::span<const AcceptedConnection> connections);

// Whether a lookup failed because the other end is no more: its program closed it (a page whose
// tab closed). Such a connection is abandoned, not a failure of the helper. Told by the error's
// cause, the system's ENOTCONN (as getpeername gives for such a connection), never by its text.
bool peer_has_gone(const Error& error);

}  // namespace orvane
