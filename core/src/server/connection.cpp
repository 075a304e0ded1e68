#include "server/connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane {
namespace {

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket) {
  char buffer[8192];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

}  // namespace

void start_connection(asio::ip::tcp::socket socket, ServerContext&) {
  auto strand = asio::make_strand(socket.get_executor());
  asio::co_spawn(strand, serve_connection(std::move(socket)), asio::detached);
}

}  // namespace orvane
