// RelayService: turns relay requests into running relays. Built once by the process with the
// fixed settings below and handed to the control server; tests build their own with other ports
// and a short accept deadline.
//
// start_tcp_proxy takes the lowest free port of the range (its listener bound and held) and gives
// it back as a PendingRelay; the relay itself starts only when the caller launches it, once the
// answer naming the port has been written. A pending relay dropped unlaunched (the request was
// abandoned) closes its listener, so its port is free again at once. Nothing is printed on any
// path. Thread-safe; it must outlive every relay it starts (the process keeps it until its runtime
// is gone).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class Runtime;
class PendingRelay;  // relay/pending_relay.hpp

// Relays pending (port taken, not launched) or live now, and when the last one ended: the epoch
// while none has ended yet.
struct RelayActivity {
  std::size_t live = 0;
  std::chrono::steady_clock::time_point last_end{};
};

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

  // nullopt when every port of the range is taken.
  std::optional<PendingRelay> start_tcp_proxy(std::string host);

  const RelaySettings& settings() const { return settings_; }
  RelayActivity activity() const;

  struct HeldPorts;

 private:
  Runtime& runtime_;
  const RelaySettings settings_;
  // The ports this service's live relays hold, so that a search passes over them without trying
  // each one.
  std::shared_ptr<HeldPorts> held_;
};

}  // namespace orvane
