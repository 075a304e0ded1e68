// The settings a helper is built with (orvane_helper/helper.hpp): the control server's and the
// relays'. The process uses the defaults, which are the helper's fixed addresses and ports; tests
// pick free ports and shorter times.
#pragma once

#include <chrono>
#include <cstddef>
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

// The shares of the helper each user may hold (shares/user_shares.hpp says what they bound). Each
// value is far above what a page's real use reaches (a page holds one or two control
// connections and a handful of relays, whose heads are a few KiB) and low enough that eight users
// must collude to deny the rest, as on D-Bus's system bus (2,048 connections, 256 per uid).
struct ShareLimits {
  std::size_t connections = 2048;          // control connections of all users together
  std::size_t connections_per_user = 256;  // an eighth of them
  // Relays pending or live: an eighth of the 1,000 relay ports.
  std::size_t relays_per_user = 125;
  // Bytes of request heads grown past a connection's first 8 KiB buffer: an eighth of the head
  // budget (server/head_budget.hpp), ten heads at the largest size a head may have.
  std::size_t head_bytes_per_user = std::size_t{4} << 20;
  // Console lines: a burst of 100, then 10 a second (a relay prints two).
  std::size_t console_burst = 100;
  double console_lines_per_second = 10;
};

}  // namespace orvane
