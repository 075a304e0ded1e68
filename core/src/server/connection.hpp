// start_connection: hands one accepted control connection to a new detached connection task,
// which serves HTTP/1.1 on it until the peer or an error ends it, on a strand of its own.
#pragma once

#include <asio/ip/tcp.hpp>

namespace orvane {

class Runtime;

// What a connection task may reach beyond its own stream. Outlives every connection task.
struct ServerContext {
  Runtime& runtime;
};

void start_connection(asio::ip::tcp::socket socket, ServerContext& context);

}  // namespace orvane
