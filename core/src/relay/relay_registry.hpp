// RelayRegistry: the one record of a relay service's relays, one entry per port, made when the
// port is granted (its listener bound) and dropped when the relay has ended, however it ends.
//
// An entry holds the port, the relay's owner, the phase it is in and its parking: whether a stop
// has asked it to park, and what interrupts the wait it is in (its listener's, its lookup or
// connect, its streams' reads). The port stays the registry's for as long as the entry lives, also
// once the relay has closed its listener and the system no longer knows the port is ours: so a
// port number in the console lines names one relay at a time, and the port allocator passes over
// the registry's ports without a system call. The entries are the relays the idle exit counts.
//
// The relay holds its entry through a RegisteredRelay, in its job (relay/proxy_once.hpp), so the
// entry goes with the relay's task, or with its pending relay when that is never launched. Its
// phase and its interrupt are the task's, on the relay's worker, which one thread runs
// (runtime/runtime.hpp): a stop sets the parking flag (the task looks at it before each
// wait) and posts the interrupt of the wait under way there.
//
// park_all asks every relay to park, and every relay entered later at once, then waits until each
// has either parked (handed itself in through RegisteredRelay::park) or ended, or until its time is
// up; relays still running then are left to end with the process. The next process refills its
// registry from what was handed over (RelayService::resume).
//
// Lifetime: the registry outlives every relay task and every request posted to a relay's worker.
// The helper destroys its runtime, and with it every task still alive, before its relay service
// (helper.cpp); a test that builds its own relay service does the same. Thread-safe.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "relay/parked_relay.hpp"
#include "runtime/activity.hpp"
#include "runtime/activity_count.hpp"
#include "shares/requester.hpp"

namespace asio {
class io_context;
}

namespace orvane {

using PortSet = std::bitset<65536>;

class RelayRegistry;

namespace detail {

struct RelayEntry {
  std::uint16_t port = 0;
  Requester owner;
  asio::io_context* worker = nullptr;
  std::uint64_t serial = 0;  // tells this entry from a later one of the same port
  RelayPhase phase = RelayPhase::waiting;
  std::atomic<bool> park_requested{false};
  // The worker's alone: set by the relay's task, called by a request to park posted there.
  std::function<void()> interrupt;
};

}  // namespace detail

// A relay's hold on its entry: the entry is dropped, and its port free again, when the hold is
// destroyed; the relay counts as live until then (the port is free before the count drops).
// Movable; used by the relay's task alone.
class RegisteredRelay {
 public:
  RegisteredRelay() = default;
  RegisteredRelay(RegisteredRelay&& other) noexcept;
  RegisteredRelay& operator=(RegisteredRelay&&) = delete;
  ~RegisteredRelay();

  std::uint16_t port() const { return entry_->port; }
  const Requester& owner() const { return entry_->owner; }
  RelayPhase phase() const { return entry_->phase; }

  // On the relay's worker.
  void enter(RelayPhase phase) { entry_->phase = phase; }
  bool park_requested() const { return entry_->park_requested.load(std::memory_order_acquire); }
  // What a request to park interrupts: the wait the relay is in now. Cleared (nullptr) before
  // that wait's objects go (InterruptScope).
  void set_interrupt(std::function<void()> interrupt) { entry_->interrupt = std::move(interrupt); }
  // The relay, parked, hands itself in; its task then ends without closing what it handed in.
  void park(ParkedRelay relay);

 private:
  friend class RelayRegistry;
  RegisteredRelay(RelayRegistry& registry, detail::RelayEntry& entry, ActivityCount::Token live)
      : registry_(&registry), entry_(&entry), live_(std::move(live)) {}

  RelayRegistry* registry_ = nullptr;
  detail::RelayEntry* entry_ = nullptr;
  ActivityCount::Token live_;
};

// Sets a relay's interrupt for one wait and clears it when the objects it refers to go, however
// the coroutine ends. Without a relay (nullptr), nothing.
class InterruptScope {
 public:
  InterruptScope(RegisteredRelay* relay, std::function<void()> interrupt) : relay_(relay) {
    if (relay_) relay_->set_interrupt(std::move(interrupt));
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  ~InterruptScope() {
    if (relay_) relay_->set_interrupt(nullptr);
  }

 private:
  RegisteredRelay* relay_;
};

class RelayRegistry {
 public:
  RelayRegistry() = default;
  RelayRegistry(const RelayRegistry&) = delete;
  RelayRegistry& operator=(const RelayRegistry&) = delete;

  // Makes the entry of `port` for `owner`'s relay, whose task runs on `worker`, in `phase`; none
  // when the port has an entry already. A relay entered while a stop parks is asked at once.
  std::optional<RegisteredRelay> enter(std::uint16_t port, const Requester& owner,
                                       asio::io_context& worker,
                                       RelayPhase phase = RelayPhase::waiting);

  PortSet ports() const;
  // Relays entered and not yet ended now, and when the last one ended.
  Activity activity() const { return live_.snapshot(); }

  std::vector<ParkedRelay> park_all(std::chrono::milliseconds limit);

 private:
  friend class RegisteredRelay;
  void deliver(ParkedRelay relay);
  void leave(const detail::RelayEntry& entry);
  // On the entry's worker.
  void interrupt(std::uint16_t port, std::uint64_t serial);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint16_t, detail::RelayEntry> entries_;  // a node stays where it is until erased
  std::uint64_t serials_ = 0;
  bool parking_ = false;
  std::vector<ParkedRelay> parked_;
  ActivityCount live_;
};

}  // namespace orvane
