// start_connection: hands one accepted control connection to a new detached connection task,
// which serves HTTP/1.1 on it, one request at a time, until the peer or an error ends it.
#pragma once

#include <asio/ip/tcp.hpp>

#include "orvane_helper/error.hpp"
#include "runtime/activity_count.hpp"
#include "shares/requester.hpp"
#include "shares/user_shares.hpp"

namespace orvane {

class RelayService;
class UserShares;

// The task runs on the context the socket belongs to. `requester`: who is at the other end, as
// looked up when it was accepted, or why their uid cannot be known (then its shares are charged
// to kUnknownUser). `relays` and `shares` outlive every connection task: tasks still alive when
// the runtime stops are destroyed with it. `held` (its connection's share) and `token` are kept
// until the task ends or is destroyed.
void start_connection(asio::ip::tcp::socket socket, RelayService& relays, UserShares& shares,
                      Result<Requester> requester, ShareHold held, ActivityCount::Token token = {});

}  // namespace orvane
