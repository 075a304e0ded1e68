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
#include "orvane_helper/settings.hpp"
#include "shutdown/shutdown_coordinator.hpp"

namespace orvane {

class Runtime;
class RelayService;
class UserShares;

// Connections are accepted into `runtime`'s worker contexts; relay requests go to `relays`. Each
// connection's user is looked up as it is accepted and charged to `shares`: a user at its share
// of connections (or any user once all of them are taken) has its connection closed at once, with
// a reset. `relays` and `shares` outlive every connection task.
asio::awaitable<std::optional<Error>> serve(ShutdownCoordinator coordinator, Runtime& runtime,
                                            RelayService& relays, UserShares& shares,
                                            ServeOptions options = {});

}  // namespace orvane
