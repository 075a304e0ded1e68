// serve: the control server. Opens the control listener (or takes over one passed to the
// process), prints the listening line, and accepts connections until the coordinator is
// triggered, handing each one to a detached connection task on the runtime's worker context.
// Awaited as part of the main task on the runtime's main context.
//
// Result: nullopt after a shutdown (or an idle exit); otherwise the error of the step that failed
// (binding, or a broken listener). Accept failures that concern one connection are skipped; running
// out of descriptors or memory pauses accepting (with one console line per episode) instead of
// failing.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvane_helper/error.hpp"
#include "orvane_helper/owned_fd.hpp"
#include "orvane_helper/shutdown_coordinator.hpp"

namespace orvane {

class Runtime;
class RelayService;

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

// Connections are accepted into `runtime`'s worker contexts; relay requests go to `relays`. Both
// outlive every connection task.
asio::awaitable<std::optional<Error>> serve(ShutdownCoordinator coordinator, Runtime& runtime,
                                            RelayService& relays, ServeOptions options = {});

}  // namespace orvane
