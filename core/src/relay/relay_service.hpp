// RelayService: turns relay requests into running relays. Owned by the helper (helper.hpp), which
// hands it to the control server; tests build their own with other ports and a short accept
// deadline.
//
// Each relay takes the lowest free port of the range and serves one client of the user who asked
// for it. A port stays this service's until its relay has ended, also after the relay has taken
// its one client, so no two live relays share a port. Thread-safe; it must outlive every relay it
// starts (orvane_helper/helper.hpp keeps it until its runtime is gone).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handover/parked_relay.hpp"
#include "orvane_helper/settings.hpp"
#include "relay/pending_relay.hpp"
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
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Relays pending (port taken, not launched) or live now, and when the last one ended.
  Activity activity() const;

  // Takes the lowest free port of the range (its listener bound and held) and gives it back as a
  // PendingRelay for `owner`, the user who asked for it: the only one whose connection the relay
  // will take (see relay/proxy_once.hpp); the relay itself starts only when the caller
  // launches it, once the answer naming the port has been written. A pending relay dropped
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

  // Asks every running relay, and every relay launched from now on, to park (see
  // relay/running_relays.hpp) and gives those that did within `limit`; the others end as the
  // process does. For a stop that hands the relays over to the next process.
  std::vector<ParkedRelay> park_all(std::chrono::milliseconds limit);
  // Goes on with relays parked by a previous process: each takes its port again and is charged
  // to its account as a new one would be. A relay whose port is outside the range or taken, or
  // whose account holds its share, is closed. Gives how many were resumed.
  std::size_t resume(std::vector<ParkedRelay> relays);

 private:
  struct State;  // relay_service.cpp

  Runtime& runtime_;
  UserShares& shares_;
  const RelaySettings settings_;
  std::unique_ptr<State> state_;
};

}  // namespace orvane
