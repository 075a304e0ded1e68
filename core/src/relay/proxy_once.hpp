// proxy_once: the body of one relay task. Waits at most `accept_deadline` for one client of the
// relay's owner on the relay's listener, stops listening as soon as that client is in,
// connects the client to the target and copies bytes both ways until both sides have finished,
// then closes the target connection and the client connection.
//
// The relay serves only the user who asked for it: each client accepted is looked up
// (net/peer_uid.hpp), and one whose uid is not the owner's, or cannot be known, or is the overflow
// uid, or is the helper's own connection to a target (relay/own_connections.hpp), is closed at
// once with a reset, nothing read from it or written to it. The relay then waits
// on for its owner's client within the same deadline (it does not start again). A relay says so
// once, at its first refused client, however many follow: the lines stay bounded by the relays
// the owner asked for, not by how fast another user connects. After each refused client the
// deadline is looked at and other tasks get their turn, so a loop of them cannot keep the relay
// alive or hold its worker.
//
// Once the client is in, the listener no longer listens but stays bound, its address no longer
// shared, until the relay ends: a later client of the port is refused by the system at once,
// nothing the relay does (its own target connection included, when the target is this very port)
// can land in a queue that nobody accepts from, and no other program can bind the port to catch
// the owner's next connection. The port stays reserved for the relay in its service's held ports
// until the task ends (see PendingRelay), so the port number in the lines below names this relay
// alone. When no client comes, the relay ends silently and its port is free again.
//
// Its lines are rationed as its user's console lines are (shares/user_shares.hpp).
//
// Its lines go to standard output (console/lines.hpp), in this order when they occur: a refusal of
// a client that is not the owner's (refused_other_user, refused_unknown_user,
// refused_own_connection: each at most once per relay), client_connected, failed_to_reach (the
// target escaped; then the client is closed unwritten), proxy_ended_with_error,
// client_disconnected.
// When accepting the client fails for any reason but a shortage of descriptors or memory while no
// client is waiting (then the relay waits on), only the "ended with error" line is printed, and
// the relay ends. So it does when a client's user cannot be looked up for want of descriptors or
// memory (that client is closed: it may have been anyone's).
//
// Asked to park (relay/running_relays.hpp), the relay stops where it holds no byte: while it waits
// for its client, before it connects to the target, or once its copy has written out what it read
// (relay/stream_copy.hpp). It then hands its sockets in, unclosed, and prints nothing more: the
// process that resumes it (resume_relay) goes on from that point, and prints the rest of its
// lines. resume_relay takes a relay parked while waiting (no client: its job's accept_deadline is
// what remains of the wait), connecting (a client) or copying (a client and its target); it prints
// no "Client connected" line again.
//
// Every socket it holds is closed on every outcome, cancellation included, but a park. It relies on
// its task never running two handlers at once (PendingRelay::launch says how that is ensured).
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "relay/own_connections.hpp"
#include "relay/relay_target.hpp"
#include "shares/requester.hpp"

namespace orvane {

class BlockingPool;
class UserShares;
class RelayParking;

// Everything one relay needs, gathered once when its port is taken.
struct RelayJob {
  asio::ip::tcp::acceptor listener;  // listening on 127.0.0.1 and `port`
  std::uint16_t port = 0;
  RelayTarget target;
  BlockingPool& lookups;  // runs the target's name lookup, when it needs one
  std::chrono::milliseconds accept_deadline;
  // Who asked for the relay: the only uid whose client it takes, and the account it is charged to
  // (its console lines, its lookup's queue).
  Requester owner;
  UserShares& shares;
  std::shared_ptr<OwnConnections> own;    // the helper's own connections: never a client
  std::shared_ptr<RelayParking> parking;  // none: the relay never parks
};

asio::awaitable<void> proxy_once(RelayJob job);

// `own_mark` marks `upstream` as the helper's own connection (see relay/own_connections.hpp).
asio::awaitable<void> resume_relay(RelayJob job, std::optional<asio::ip::tcp::socket> client,
                                   std::optional<asio::ip::tcp::socket> upstream,
                                   OwnConnections::Entry own_mark);

}  // namespace orvane
