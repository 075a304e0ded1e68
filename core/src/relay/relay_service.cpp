#include "orvane_helper/relay_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <mutex>
#include <utility>

#include "orvane_helper/runtime.hpp"
#include "relay/pending_relay.hpp"
#include "relay/port_allocator.hpp"
#include "relay/proxy_once.hpp"

namespace orvane {

// Only a hint: the bind itself still decides, so a stale entry can cost at most a skipped port for
// the moment between a relay closing its listener and dropping its entry.
struct RelayService::HeldPorts {
  PortSet snapshot() {
    std::lock_guard guard(lock);
    return held;
  }
  void set(std::uint16_t port, bool is_held) {
    std::lock_guard guard(lock);
    held.set(port, is_held);
    // Each entry sets its port once and releases it once: the count follows the entries.
    if (is_held) {
      ++activity.live;
    } else {
      --activity.live;
      activity.last_end = std::chrono::steady_clock::now();
    }
  }
  RelayActivity read_activity() {
    std::lock_guard guard(lock);
    return activity;
  }

  std::mutex lock;
  PortSet held;
  RelayActivity activity;
};

HeldPortEntry::HeldPortEntry(std::shared_ptr<RelayService::HeldPorts> ports, std::uint16_t port)
    : ports_(std::move(ports)), port_(port) {
  ports_->set(port_, true);
}

HeldPortEntry::HeldPortEntry(HeldPortEntry&& other) noexcept
    : ports_(std::move(other.ports_)), port_(other.port_) {}

HeldPortEntry::~HeldPortEntry() {
  if (ports_) ports_->set(port_, false);
}

void PendingRelay::launch() && {
  // Both copy directions run inside this one task: the strand keeps them on one thread at a time
  // whatever the worker context's thread count. The port's entry rides in the completion handler,
  // so it is dropped when the task ends (or is destroyed at a stop) without a coroutine frame of
  // its own around the relay, which every live relay would keep.
  asio::co_spawn(asio::make_strand(parts_.worker),
                 proxy_once(std::move(parts_.listener), std::move(parts_.target), parts_.lookups,
                            parts_.accept_deadline),
                 [entry = std::move(parts_.entry)](const std::exception_ptr&) {});
}

RelayService::RelayService(Runtime& runtime, RelaySettings settings)
    : runtime_(runtime), settings_(settings), held_(std::make_shared<HeldPorts>()) {}

RelayService::~RelayService() = default;

RelayActivity RelayService::activity() const { return held_->read_activity(); }

std::optional<PendingRelay> RelayService::start_tcp_proxy(std::string host) {
  asio::io_context& worker = runtime_.next_worker();
  const PortSet held = held_->snapshot();
  auto listener = get_available_port(worker, settings_.first_port, settings_.ports_end, &held);
  if (!listener) return std::nullopt;
  std::error_code ec;
  const std::uint16_t port = listener->local_endpoint(ec).port();
  if (ec) return std::nullopt;

  std::string target = std::move(host);
  target += ':';
  target += std::to_string(settings_.target_port);
  return PendingRelay(
      PendingRelay::Parts{worker, std::move(*listener), std::move(target), runtime_.blocking_pool(),
                          settings_.accept_deadline, HeldPortEntry(held_, port)},
      port);
}

}  // namespace orvane
