#include "relay/relay_registry.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <utility>

namespace orvane {

RegisteredRelay::RegisteredRelay(RegisteredRelay&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      live_(std::move(other.live_)) {}

RegisteredRelay::~RegisteredRelay() {
  if (registry_) registry_->leave(*entry_);
}

void RegisteredRelay::park(ParkedRelay relay) { registry_->deliver(std::move(relay)); }

std::optional<RegisteredRelay> RelayRegistry::enter(std::uint16_t port, const Requester& owner,
                                                    asio::io_context& worker, RelayPhase phase) {
  std::lock_guard guard(lock_);
  auto [found, made] = entries_.try_emplace(port);
  if (!made) return std::nullopt;
  detail::RelayEntry& entry = found->second;
  entry.port = port;
  entry.owner = owner;
  entry.worker = &worker;
  entry.serial = ++serials_;
  entry.phase = phase;
  // The task looks at the flag before each wait: nothing to interrupt yet.
  entry.park_requested.store(parking_, std::memory_order_release);
  return RegisteredRelay(*this, entry, live_.begin());
}

PortSet RelayRegistry::ports() const {
  PortSet held;
  std::lock_guard guard(lock_);
  for (const auto& [port, entry] : entries_) held.set(port);
  return held;
}

void RelayRegistry::deliver(ParkedRelay relay) {
  std::lock_guard guard(lock_);
  parked_.push_back(std::move(relay));
}

void RelayRegistry::leave(const detail::RelayEntry& entry) {
  {
    std::lock_guard guard(lock_);
    entries_.erase(entry.port);
  }
  changed_.notify_all();
}

void RelayRegistry::interrupt(std::uint16_t port, std::uint64_t serial) {
  // Under the lock, so that the entry cannot go meanwhile: a pending relay dropped unlaunched
  // leaves on whatever thread drops it (a launched relay leaves on this worker, as its task ends).
  // An interrupt only cancels waits: it never comes back here.
  std::lock_guard guard(lock_);
  auto found = entries_.find(port);
  if (found == entries_.end() || found->second.serial != serial) return;
  if (found->second.interrupt) found->second.interrupt();
}

std::vector<ParkedRelay> RelayRegistry::park_all(std::chrono::milliseconds limit) {
  struct Asked {
    asio::io_context* worker;
    std::uint16_t port;
    std::uint64_t serial;
  };
  std::vector<Asked> asked;
  {
    std::lock_guard guard(lock_);
    parking_ = true;
    for (auto& [port, entry] : entries_) {
      entry.park_requested.store(true, std::memory_order_release);
      asked.push_back({entry.worker, port, entry.serial});
    }
  }
  for (const Asked& relay : asked) {
    asio::post(*relay.worker, [this, relay] { interrupt(relay.port, relay.serial); });
  }
  std::unique_lock guard(lock_);
  changed_.wait_for(guard, limit, [this] { return entries_.empty(); });
  return std::exchange(parked_, {});
}

}  // namespace orvane
