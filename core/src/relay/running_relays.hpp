// RunningRelays: the relays of one relay service that are running now, so that a stop can park
// them (handover/parked_relay.hpp) for the next process instead of cutting them.
//
// Each relay is registered from when it holds its port, before its answer goes out (so a stop
// cannot miss a relay whose port a client already knows), until its task ends, with its
// RelayParking: the flag its task looks at wherever it may park, and what interrupts the wait it
// is in (its listener's, or its streams' reads), set by the task as it goes from phase to phase.
// The flag and the interrupt live on the relay's worker, which one thread runs
// (runtime/runtime.hpp): a request to park is posted there.
//
// park_all asks every relay to park, and every relay registered later at once, then waits until
// each has either parked (handed itself in through deliver) or ended, or until its time is up;
// relays still running then are left to end with the process.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "handover/parked_relay.hpp"

namespace orvane {

class RunningRelays;

class RelayParking : public std::enable_shared_from_this<RelayParking> {
 public:
  RelayParking(asio::io_context& worker, std::shared_ptr<RunningRelays> running)
      : worker_(worker), running_(std::move(running)) {}

  // On the relay's worker only.
  bool requested() const { return requested_; }
  // What a request interrupts: the wait the relay is in now. Cleared (nullptr) before that wait's
  // objects go.
  void set_interrupt(std::function<void()> interrupt) { interrupt_ = std::move(interrupt); }
  // The relay, parked, hands itself in; its task then ends without closing what it handed in.
  void deliver(ParkedRelay relay);

  // Any thread.
  void request();

 private:
  asio::io_context& worker_;
  std::shared_ptr<RunningRelays> running_;
  bool requested_ = false;
  std::function<void()> interrupt_;
};

class RunningRelays : public std::enable_shared_from_this<RunningRelays> {
 public:
  // A relay's place among the running ones, given up when destroyed (as its task ends).
  class Registration {
   public:
    Registration(std::shared_ptr<RunningRelays> running, std::shared_ptr<RelayParking> parking)
        : running_(std::move(running)), parking_(std::move(parking)) {}
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    std::shared_ptr<RunningRelays> running_;
    std::shared_ptr<RelayParking> parking_;
  };

  // Registers a relay that runs on `worker`; its parking goes into its job.
  std::pair<Registration, std::shared_ptr<RelayParking>> add(asio::io_context& worker);

  std::vector<ParkedRelay> park_all(std::chrono::milliseconds limit);

 private:
  friend class RelayParking;
  void deliver(ParkedRelay relay);
  void remove(const std::shared_ptr<RelayParking>& parking);

  std::mutex lock_;
  std::condition_variable changed_;
  std::unordered_set<std::shared_ptr<RelayParking>> running_;
  bool parking_ = false;
  std::vector<ParkedRelay> parked_;
};

}  // namespace orvane
