// start_connection: hands one accepted control connection to a new detached connection task,
// which serves HTTP/1.1 on it until the peer or an error ends it, on a strand of its own.
#pragma once

#include <asio/ip/tcp.hpp>

namespace orvane {

class Runtime;

// The runtime outlives every connection task: tasks still alive when it stops are destroyed with
// it.
void start_connection(asio::ip::tcp::socket socket, Runtime& runtime);

}  // namespace orvane
