/*
 * Carries a stop to the relays' workers and gathers what they hand back: park_all posts a request
 * to each registered relay, deliver stores the parked ones, and remove wakes the waiting stop. One
 * lock guards all the shared state.
 */
#include "relay/running_relays.hpp"

#include <asio/post.hpp>
#include <utility>

namespace orvane {

void RelayParking::deliver(ParkedRelay relay) { running_->deliver(std::move(relay)); }

void RelayParking::request() {
  asio::post(worker_, [self = shared_from_this()] {
    // Set before the interrupt runs, so that the wait it ends finds the request already there.
    self->requested_ = true;
    if (self->interrupt_) self->interrupt_();
  });
}

RunningRelays::Registration::~Registration() {
  if (running_) running_->remove(parking_);
}

std::pair<RunningRelays::Registration, std::shared_ptr<RelayParking>> RunningRelays::add(
    asio::io_context& worker) {
  auto parking = std::make_shared<RelayParking>(worker, shared_from_this());
  bool park_now = false;
  {
    // Inserting and reading the flag under one lock leaves no gap: a relay is either in park_all's
    // copy or sees the flag and is asked here.
    std::lock_guard guard(lock_);
    running_.insert(parking);
    park_now = parking_;
  }
  if (park_now) parking->request();
  return {Registration(shared_from_this(), parking), parking};
}

void RunningRelays::deliver(ParkedRelay relay) {
  std::lock_guard guard(lock_);
  parked_.push_back(std::move(relay));
}

void RunningRelays::remove(const std::shared_ptr<RelayParking>& parking) {
  {
    std::lock_guard guard(lock_);
    running_.erase(parking);
  }
  changed_.notify_all();
}

std::vector<ParkedRelay> RunningRelays::park_all(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<RelayParking>> asked;
  {
    std::lock_guard guard(lock_);
    parking_ = true;
    asked.assign(running_.begin(), running_.end());
  }
  for (auto& parking : asked) parking->request();
  std::unique_lock guard(lock_);
  changed_.wait_for(guard, limit, [this] { return running_.empty(); });
  // After a timeout this holds only the relays delivered so far.
  return std::exchange(parked_, {});
}

}  // namespace orvane
