// serve: the control server. Opens the control listener, prints the listening line, and accepts
// connections until the coordinator is triggered, handing each one to a detached connection task
// on the runtime's worker context. Awaited as part of the main task on the runtime's main context.
//
// Result: nullopt after a shutdown; otherwise the error of the step that failed (binding, or a
// broken listener). Accept failures that concern one connection are skipped; running out of
// descriptors or memory pauses accepting (with one console line per episode) instead of failing.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvane_helper/error.hpp"
#include "orvane_helper/shutdown_coordinator.hpp"

namespace orvane {

class Runtime;
class RelayService;

struct ServeOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 45510;  // 0 picks a free port (tests)
  // Called with the bound port once the listener exists, after the listening line.
  std::function<void(std::uint16_t)> on_listening;
};

// Connections are accepted into `runtime`'s worker contexts; relay requests go to `relays`. Both
// outlive every connection task.
asio::awaitable<std::optional<Error>> serve(ShutdownCoordinator coordinator, Runtime& runtime,
                                            RelayService& relays, ServeOptions options = {});

}  // namespace orvane
