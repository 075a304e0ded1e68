// RelayService: turns relay requests into running relays. Built once by the process with the
// fixed settings below and handed to the control server; tests build their own with other ports
// and a short accept deadline.
//
// start_tcp_proxy takes the lowest free port of the range (its listener bound and held) and gives
// it back as a PendingRelay, for `owner`: the uid of the user who asked for it, the only one whose
// connection the relay will take (see relay/proxy_once.hpp); the relay itself starts only when the
// caller launches it, once the answer naming the port has been written. A pending relay dropped
// unlaunched (the request was abandoned) closes its listener, so its port is free again at once. A
// port stays this service's until its relay has ended, also after the relay has closed its listener
// for its one client, so no two live relays share a port.
//
// An absent result means no relay was started and no socket is left open: either every port of
// the range is taken (nothing is printed), or the process ran out of descriptors or kernel memory
// while opening a listener. The latter is said once on standard error,
// "Error opening relay port: REASON", when such a shortage begins; the next relay that gets a port
// ends the episode. Thread-safe; it must outlive every relay it starts (the process keeps it until
// its runtime is gone).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvane_helper/activity.hpp"

namespace orvane {

class Runtime;
class PendingRelay;  // relay/pending_relay.hpp

struct RelaySettings {
  std::uint16_t first_port = 8000;
  std::uint16_t ports_end = 9000;  // exclusive
  std::uint16_t target_port = 8083;
  // How long a relay waits for its one client before it ends and frees its port.
  std::chrono::milliseconds accept_deadline = std::chrono::seconds(10);
};

class RelayService {
 public:
  // Relays run on `runtime`'s worker contexts and look names up on its blocking pool.
  explicit RelayService(Runtime& runtime, RelaySettings settings = {});
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // nullopt when no relay could be started (see above).
  std::optional<PendingRelay> start_tcp_proxy(std::string host, uid_t owner);

  const RelaySettings& settings() const { return settings_; }
  // Relays pending (port taken, not launched) or live now, and when the last one ended.
  Activity activity() const;

 private:
  struct State;  // relay_service.cpp

  Runtime& runtime_;
  const RelaySettings settings_;
  std::unique_ptr<State> state_;
};

}  // namespace orvane
