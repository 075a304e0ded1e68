// ParkedRelay: one relay stopped at a point where it holds no byte of its streams, with everything
// it needs to go on in another process: its sockets and what they are for.
//
// A relay parks in one of three phases:
//   waiting     its listener waits for the owner's client until `deadline`
//   connecting  its client is in (the port held, see relay/proxy_once.hpp); the target is still
//               to be reached: a lookup or connect under way was given up, nothing reached it
//   copying     client and target are joined; every byte read from either was written out before
//               it parked, so the streams go on where the system's buffers stand
// A direction that had finished (its end of stream passed on) finds that end again when read, so
// the phase says all there is to say about the copy.
#pragma once

#include <chrono>
#include <cstdint>

#include "orvane_helper/owned_fd.hpp"
#include "relay/relay_target.hpp"
#include "shares/requester.hpp"

namespace orvane {

// In the order of what losing a relay in that phase costs, least first: the hand-over packs the
// later phases first (relay/hand_over_state.cpp).
enum class RelayPhase { waiting, connecting, copying };

struct ParkedRelay {
  RelayPhase phase = RelayPhase::waiting;
  std::uint16_t port = 0;
  // Who asked: the only user whose client the relay takes, and the account it is charged to.
  Requester owner;
  RelayTarget target;
  // The end of the wait for a client (what a relay parked waiting has left of it; kept in every
  // phase). The monotonic clock is the system's, so the deadline means the same in the next
  // process.
  std::chrono::steady_clock::time_point deadline;
  OwnedFd listener;  // waiting: listening; later: bound and holding the port
  OwnedFd client;    // connecting and copying
  OwnedFd upstream;  // copying: the connection to the target
};

}  // namespace orvane
