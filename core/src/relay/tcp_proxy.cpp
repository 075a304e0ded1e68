#include "relay/tcp_proxy.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "orvane_helper/runtime.hpp"
#include "relay/port_allocator.hpp"
#include "relay/proxy_once.hpp"

namespace orvane {

namespace {
constexpr std::uint16_t kFirstRelayPort = 8000;
constexpr std::uint16_t kRelayPortsEnd = 9000;  // exclusive
constexpr std::string_view kTargetPortSuffix = ":8083";
}  // namespace

std::optional<std::uint16_t> start_tcp_proxy(std::string host, Runtime& runtime) {
  asio::io_context& worker = runtime.next_worker();
  auto listener = get_available_port(worker, kFirstRelayPort, kRelayPortsEnd);
  if (!listener) return std::nullopt;
  std::error_code ec;
  const std::uint16_t port = listener->local_endpoint(ec).port();
  if (ec) return std::nullopt;

  std::string target = std::move(host);
  target += kTargetPortSuffix;
  // Both copy directions run inside this one task: the strand keeps them on one thread at a time
  // whatever the worker context's thread count.
  asio::co_spawn(asio::make_strand(worker),
                 proxy_once(std::move(*listener), std::move(target), runtime.blocking_pool()),
                 asio::detached);
  return port;
}

}  // namespace orvane
