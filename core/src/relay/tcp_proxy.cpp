#include "relay/tcp_proxy.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <mutex>
#include <utility>

#include "orvane_helper/runtime.hpp"
#include "relay/port_allocator.hpp"
#include "relay/proxy_once.hpp"

namespace orvane {

namespace {
constexpr std::uint16_t kFirstRelayPort = 8000;
constexpr std::uint16_t kRelayPortsEnd = 9000;  // exclusive
constexpr std::string_view kTargetPortSuffix = ":8083";

// The ports this process's live relays hold, so that a search passes over them without trying
// each one. Only a hint: the bind itself still decides, so a stale entry can cost at most a
// skipped port for the moment between a relay closing its listener and dropping its entry.
class HeldRelayPorts {
 public:
  PortSet snapshot() {
    std::lock_guard guard(lock_);
    return held_;
  }
  void set(std::uint16_t port, bool held) {
    std::lock_guard guard(lock_);
    held_.set(port, held);
  }

 private:
  std::mutex lock_;
  PortSet held_;
};

HeldRelayPorts& held_relay_ports() {
  static HeldRelayPorts ports;
  return ports;
}

// Drops the port's entry when the relay task ends, however it ends (cancellation included).
class PortEntry {
 public:
  explicit PortEntry(std::uint16_t port) : port_(port) { held_relay_ports().set(port_, true); }
  PortEntry(PortEntry&& other) noexcept : port_(std::exchange(other.port_, 0)) {}
  PortEntry& operator=(PortEntry&&) = delete;
  ~PortEntry() {
    if (port_ != 0) held_relay_ports().set(port_, false);
  }

 private:
  std::uint16_t port_;
};

asio::awaitable<void> relay_task(asio::ip::tcp::acceptor listener, std::string target,
                                 BlockingPool& lookups, [[maybe_unused]] PortEntry entry) {
  co_await proxy_once(std::move(listener), std::move(target), lookups);
}

}  // namespace

std::optional<std::uint16_t> start_tcp_proxy(std::string host, Runtime& runtime) {
  asio::io_context& worker = runtime.next_worker();
  const PortSet held = held_relay_ports().snapshot();
  auto listener = get_available_port(worker, kFirstRelayPort, kRelayPortsEnd, &held);
  if (!listener) return std::nullopt;
  std::error_code ec;
  const std::uint16_t port = listener->local_endpoint(ec).port();
  if (ec) return std::nullopt;

  std::string target = std::move(host);
  target += kTargetPortSuffix;
  // Both copy directions run inside this one task: the strand keeps them on one thread at a time
  // whatever the worker context's thread count.
  asio::co_spawn(
      asio::make_strand(worker),
      relay_task(std::move(*listener), std::move(target), runtime.blocking_pool(), PortEntry(port)),
      asio::detached);
  return port;
}

}  // namespace orvane
