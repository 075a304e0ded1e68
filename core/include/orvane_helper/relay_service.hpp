// RelayService: turns relay requests into running relays. Built once by the process with the
// fixed settings below and handed to the control server, which asks it for each relay; tests build
// their own with other ports and a short accept deadline.
//
// Each relay takes the lowest free port of the range and serves one client of the user who asked
// for it. A port stays this service's until its relay has ended, also after the relay has closed
// its listener for its one client, so no two live relays share a port. Thread-safe; it must
// outlive every relay it starts (the process keeps it until its runtime is gone).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "orvane_helper/activity.hpp"

namespace orvane {

class Runtime;

namespace detail {
struct RelayServiceAccess;  // the library's way to start relays (relay/start_tcp_proxy.hpp)
}  // namespace detail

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

  const RelaySettings& settings() const { return settings_; }
  // Relays pending (port taken, not launched) or live now, and when the last one ended.
  Activity activity() const;

 private:
  friend struct detail::RelayServiceAccess;
  struct State;  // relay_service.cpp

  Runtime& runtime_;
  const RelaySettings settings_;
  std::unique_ptr<State> state_;
};

}  // namespace orvane
