// Who is at the other end of a loopback TCP connection: the uid that owns the socket there, as
// the kernel's socket diagnostics tell it (what `ss -e` shows as uid).
//
// lookup_peer_uid asks about the socket whose own ends are the reverse of ours: its local end is
// our `remote`, its remote end our `local`: one SOCK_DIAG_BY_FAMILY request for that exact
// 4-tuple (TCP, every state, no cookie, NLM_F_REQUEST only) and one answer, over the process's one
// netlink socket, socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG), opened by
// open_peer_lookup or by the first lookup and kept (so a lookup needs no descriptor of its own;
// lookups take turns on it). The kernel answers while it takes the request, so the receive never
// waits long: at most kDiagnosticsWait, then the lookup fails. Works unprivileged, in the caller's
// own network namespace. The uid is as this process's user namespace sees it: a user it does not
// map reads as the overflow uid.
//
// It fails (an Error, never an exception) when netlink is refused, when no socket has that 4-tuple
// (the peer has gone), and when the socket found is held by no process: a connection closed by
// its owner lingers in the kernel without one (its uid would read 0), and a listener the kernel
// may find instead of a connection is not the socket asked about.
//
// identify_peer is what a server calls on a connection it accepted: the ends read from the socket,
// then the lookup; the overflow uid fails too, since it names no one user. identify_peers does the
// same for a burst of connections accepted on one listener: their requests go to the kernel in one
// message and their answers are read in one call, so a burst costs two system calls, not two per
// connection. It gives the other
// end's owner and its socket's inode, which names that socket for as long as it is open. All are
// thread-safe; the shared netlink socket is the only state they keep between calls.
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

struct PeerSocket {
  uid_t uid;
  std::uint64_t inode;
};

// Both ends of the same family (IPv4 or IPv6).
Result<PeerSocket> lookup_peer_socket(const asio::ip::tcp::endpoint& local,
                                      const asio::ip::tcp::endpoint& remote);
Result<uid_t> lookup_peer_uid(const asio::ip::tcp::endpoint& local,
                              const asio::ip::tcp::endpoint& remote);

// Whether a lookup failed because the other end is no more: its program closed it (a page whose
// tab closed). Such a connection is abandoned, not a failure of the helper.
bool peer_has_gone(const Error& error);

// The uid the kernel shows for a user outside this process's user namespace: read from
// /proc/sys/fs/overflowuid as the process starts (before it confines itself), 65534 when that
// cannot be read.
uid_t overflow_uid();

// `connection`: a connected TCP socket's descriptor. The second form takes its two ends as they
// are already known (a listener's own address and what accept gave), and saves reading them.
Result<PeerSocket> identify_peer(int connection);
Result<PeerSocket> identify_peer(const asio::ip::tcp::endpoint& local,
                                 const asio::ip::tcp::endpoint& remote);
Result<uid_t> identify_peer_user(int connection);
// At most kMaxPeersAsked `remotes`, each connected to `local`; one result for each, in order.
inline constexpr std::size_t kMaxPeersAsked = 16;
std::vector<Result<PeerSocket>> identify_peers(const asio::ip::tcp::endpoint& local,
                                               std::span<const asio::ip::tcp::endpoint> remotes);

}  // namespace orvane
