// The settings a helper is built with (orvane_helper/helper.hpp): the control server's and the
// relays'. The process uses the defaults, which are the helper's fixed addresses and ports; tests
// pick free ports and shorter times.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvane_helper/owned_fd.hpp"

namespace orvane {

struct ServeOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 45510;  // 0 picks a free port (tests)
  // A listener already open on address:port, checked by the caller (ServiceManager): served
  // instead of binding one. None (invalid) binds as usual.
  OwnedFd passed_listener;
  // When set, serve also ends with success after this long without a control connection or a
  // relay (server/idle_exit.hpp).
  std::optional<std::chrono::milliseconds> idle_exit;
  // Called with the bound port once the listener exists, after the listening line.
  std::function<void(std::uint16_t)> on_listening;
  // Called on the accept loop's thread when it stops accepting because of the trigger.
  std::function<void()> on_stopping;
};

struct RelaySettings {
  std::uint16_t first_port = 8000;
  std::uint16_t ports_end = 9000;  // exclusive
  std::uint16_t target_port = 8083;
  // How long a relay waits for its one client before it ends and frees its port.
  std::chrono::milliseconds accept_deadline = std::chrono::seconds(10);
};

}  // namespace orvane
