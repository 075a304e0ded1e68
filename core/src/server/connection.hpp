// start_connection: hands one accepted control connection to a new detached connection task,
// which serves HTTP/1.1 on it, one request at a time, until the peer or an error ends it.
#pragma once

#include <asio/ip/tcp.hpp>

#include "runtime/activity_count.hpp"

namespace orvane {

class RelayService;

// The task runs on the context the socket belongs to. `relays` outlives every connection task:
// tasks still alive when the runtime stops are destroyed with it. `token` is held until the task
// ends or is destroyed.
void start_connection(asio::ip::tcp::socket socket, RelayService& relays,
                      ActivityCount::Token token = {});

}  // namespace orvane
