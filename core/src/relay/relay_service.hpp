// RelayService: turns relay requests into running relays. Owned by the helper (helper.hpp), which
// hands it to the control server; tests build their own with other ports and a short accept
// deadline.
//
// Each relay takes the lowest free port of the range and serves one client of the user who asked
// for it. Its entry in the service's registry (relay/relay_registry.hpp) keeps the port this
// service's until the relay has ended, also after the relay has taken its one client, so no two
// live relays share a port. Thread-safe. The service owns what its relays use as plain members and
// must outlive every relay it starts: its runtime, with every task still alive, is destroyed first
// (orvane_helper/helper.hpp keeps it until its runtime is gone).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_helper/hand_over.hpp"
#include "orvane_helper/settings.hpp"
#include "relay/own_connections.hpp"
#include "relay/parked_relay.hpp"
#include "relay/pending_relay.hpp"
#include "relay/proxy_once.hpp"
#include "relay/relay_registry.hpp"
#include "runtime/activity.hpp"
#include "shares/requester.hpp"

namespace orvane {

class Runtime;
class UserShares;

class RelayService {
 public:
  // Relays run on `runtime`'s worker contexts and look names up on its blocking pool; each is
  // charged to its user in `shares`, which outlives every relay.
  RelayService(Runtime& runtime, UserShares& shares, RelaySettings settings = {});
  ~RelayService() = default;
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Relays pending (port taken, not launched) or live now, and when the last one ended.
  Activity activity() const;

  // Takes the lowest free port of the range (its listener bound and held) and gives it back as a
  // PendingRelay for `owner`: the user who asked for it, the only one whose connection the relay
  // will take (see relay/proxy_once.hpp); the relay itself starts only when the caller launches
  // it, once the answer naming the port has been written. A pending relay dropped
  // unlaunched (the request was abandoned) closes its listener, so its port is free again at once.
  //
  // The relay is charged to the owner's account (shares/user_shares.hpp), and its lookups wait in
  // that account's queue. An absent result means no relay was started and no socket is left open:
  // either the account holds its share of relays (said once per episode, see there), or every port
  // of the range is taken (nothing is printed), or the process ran out of descriptors or kernel
  // memory while opening a listener. The latter is said once on standard error (console/lines.hpp,
  // error_opening_relay_port) when such a shortage begins; the next relay that gets a port ends
  // the episode.
  std::optional<PendingRelay> start_tcp_proxy(std::string host, const Requester& owner);

  // Asks every relay, and every relay granted from now on, to park (see relay/relay_registry.hpp)
  // and gives those that did within `limit`; the others end as the process does. For a stop that
  // hands the relays over to the next process.
  std::vector<ParkedRelay> park_all(std::chrono::milliseconds limit);
  // Goes on with relays parked by a previous process: each is entered in the registry again, in
  // the phase it parked in, with its owner and deadline, and charged to its account as a new one
  // would be. A relay whose port is outside the range or taken, or whose account holds its share,
  // is closed. Gives how many were resumed.
  std::size_t resume(std::vector<ParkedRelay> relays);

  // A stop's hand-over: parks the relays (park_all) and packs those that parked for the service
  // manager's store (relay/hand_over_state.hpp). `packed` is empty when none parked or their state
  // could not be written: those relays then end as without a hand-over.
  struct HandedOver {
    HandOver packed;
    std::size_t count = 0;  // the relays it carries
  };
  HandedOver hand_over(std::chrono::milliseconds limit);
  // A start's take-over of what a previous process stored: the relays of a complete state
  // resumed, the rest closed.
  struct TakenOver {
    std::size_t parked = 0;   // relays the state names
    std::size_t resumed = 0;  // of those, going on here; the others are closed
    std::size_t closed = 0;   // descriptors found outside a complete state, closed
  };
  TakenOver take_over(HandOver stored);

 private:
  Runtime& runtime_;
  UserShares& shares_;
  const RelaySettings settings_;
  RelayRegistry registry_;
  OwnConnections own_;
  const RelayTools tools_;
  // Inside an episode of descriptor or memory shortage: its line has been written.
  std::atomic<bool> short_of_resources_{false};
};

}  // namespace orvane
