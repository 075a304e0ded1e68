// Helper: one running helper, the owner of everything it is made of: the runtime, the relay
// service, the shutdown coordinator and the control server's task. The process builds one (its
// settings are the fixed ones), the tests build theirs on free ports; the process itself keeps
// only its own work (limits, the service manager, confinement, signals, exit status).
//
// start() builds the runtime and the relay service and sets the control server up on the runtime's
// main context; run() drives that context on the calling thread until the server has ended and
// gives its outcome; stop() asks it to end, from any thread and any number of times. halt() then
// ends the worker threads, after which nothing of the helper runs: objects a program bound to a
// worker (its signal set) may be destroyed. The destructor halts if that was not done, and tears
// down in the one right order: the runtime, with every task still alive, before the relay service
// those tasks refer to.
//
// A stop under a service manager that keeps descriptors for the next start (systemd's store) hands
// the relays over instead of ending them: hand_over() parks and packs them, the next process's
// settings carry them back in (relay/hand_over_state.hpp says how).
//
// An exception that escapes the control server (a fault: errors are values here) becomes its
// outcome, through error_from_exception.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "orvane_helper/error.hpp"
#include "orvane_helper/hand_over.hpp"
#include "orvane_helper/settings.hpp"

namespace orvane {

struct HelperSettings {
  ServeOptions control;
  RelaySettings relays;
  ShareLimits shares;
  // Who owns which subordinate uids (subuid(5)): read once, as the helper starts.
  std::string subordinate_ids = "/etc/subuid";
  unsigned worker_threads = 0;  // 0: one per available processor
  // What a previous process handed over (hand_over()), found in the service manager's store: its
  // relays go on in this one. What is not a complete hand-over is closed.
  HandOver resumed;
};

class Helper {
 public:
  // Fails only when the runtime cannot be built (no thread could be started).
  static Result<std::unique_ptr<Helper>> start(HelperSettings settings);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Serves on the calling thread until the control server ends: after stop(), an idle exit, or a
  // failure (its error). Call it once.
  std::optional<Error> run();
  // Thread-safe; a stop before run() makes run() end at once.
  void stop();
  // A worker context, for a program's own tasks (its signal watcher). Valid until halt().
  asio::io_context& worker();
  // After run() has ended with success and before halt(): parks every relay where it holds no
  // byte, waiting at most `limit`, and packs them for the next process (HelperSettings::resumed),
  // which goes on with them. Relays not parked by then end as at halt().
  HandOver hand_over(std::chrono::milliseconds limit);
  // Ends the worker threads; every task still alive is destroyed with the helper, unresumed.
  void halt();

 private:
  struct Parts;  // helper.cpp
  explicit Helper(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace orvane
