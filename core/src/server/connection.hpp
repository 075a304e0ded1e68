// start_connection: hands one accepted control connection to a new detached connection task,
// which serves HTTP/1.1 on it, one request at a time, until the peer or an error ends it.
#pragma once

#include <sys/types.h>

#include <asio/ip/tcp.hpp>

#include "orvane_helper/error.hpp"
#include "runtime/activity_count.hpp"
#include "shares/user_shares.hpp"

namespace orvane {

class RelayService;
class UserShares;

// Who is at the other end of a control connection, as looked up when it was accepted.
struct ControlPeer {
  Result<uid_t> uid;  // the user a relay asked for on it serves, or why that cannot be known
  uid_t account;      // the account its shares are charged to (kUnknownUser for an unknown uid)
};

// The task runs on the context the socket belongs to. `relays` and `shares` outlive every
// connection task: tasks still alive when the runtime stops are destroyed with it. `held` (its
// connection's share) and `token` are kept until the task ends or is destroyed.
void start_connection(asio::ip::tcp::socket socket, RelayService& relays, UserShares& shares,
                      ControlPeer peer, ShareHold held, ActivityCount::Token token = {});

}  // namespace orvane
