// HeldPorts: the ports of one relay service's live relays, from the moment a relay's listener is
// bound until the relay has ended, cancellation included.
//
// A relay closes its listener as soon as its one client is in, so from then on the system no
// longer knows the port is ours: this set is what keeps the port from being handed to another
// relay while the first still lives, so that a port number in the console lines names one relay
// at a time. It also lets a search pass over the ports of live relays without trying each one.
// Its entries count the relays pending or live, for the idle exit. Thread-safe.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/activity_count.hpp"

namespace orvane {

using PortSet = std::bitset<65536>;

class HeldPorts {
 public:
  PortSet snapshot() const {
    std::lock_guard guard(lock_);
    return held_;
  }
  // Marks `port` held; false when it already was.
  bool claim(std::uint16_t port) {
    std::lock_guard guard(lock_);
    if (held_.test(port)) return false;
    held_.set(port);
    return true;
  }
  void release(std::uint16_t port) {
    std::lock_guard guard(lock_);
    held_.reset(port);
  }
  // The relays whose ports are held: one token per entry.
  const ActivityCount& relays() const { return relays_; }

 private:
  mutable std::mutex lock_;
  PortSet held_;
  ActivityCount relays_;
};

// A claimed port of `ports`, released when the entry is destroyed, however the relay ends; its
// relay counts as live until then (the port is free again before the count drops).
class HeldPortEntry {
 public:
  // Takes over a claim already made.
  HeldPortEntry(std::shared_ptr<HeldPorts> ports, std::uint16_t port)
      : ports_(std::move(ports)), port_(port), live_(ports_->relays().begin()) {}
  HeldPortEntry(HeldPortEntry&& other) noexcept
      : ports_(std::move(other.ports_)), port_(other.port_), live_(std::move(other.live_)) {}
  HeldPortEntry& operator=(HeldPortEntry&&) = delete;
  ~HeldPortEntry() {
    if (ports_) ports_->release(port_);
  }

 private:
  std::shared_ptr<HeldPorts> ports_;
  std::uint16_t port_;
  ActivityCount::Token live_;
};

}  // namespace orvane
