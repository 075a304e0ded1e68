#include "orvane_helper/helper.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "console/lines.hpp"
#include "handover/hand_over_state.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/exception_error.hpp"
#include "orvane_helper/runtime.hpp"
#include "relay/relay_service.hpp"
#include "server/serve.hpp"
#include "shares/user_shares.hpp"
#include "shutdown/shutdown_coordinator.hpp"

namespace orvane {

// Destroyed in reverse: the runtime first, with every task still alive (connections, relays, the
// idle exit, the control server's, whose completion writes `outcome`), then the relay service and
// the shares those tasks refer to.
struct Helper::Parts {
  std::unique_ptr<UserShares> shares;
  std::unique_ptr<RelayService> relays;
  ShutdownCoordinator coordinator;
  std::optional<Error> outcome;
  bool halted = false;
  std::unique_ptr<Runtime> runtime;
};

Helper::Helper(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Result<std::unique_ptr<Helper>> Helper::start(HelperSettings settings) {
  auto built = Runtime::build(settings.worker_threads);
  if (!built) return built.error();
  auto parts = std::make_unique<Parts>();
  parts->shares = std::make_unique<UserShares>(
      settings.shares, SubordinateIds::read(settings.subordinate_ids), ::geteuid());
  parts->runtime = std::move(built).value();
  parts->relays = std::make_unique<RelayService>(*parts->runtime, *parts->shares, settings.relays);
  if (!settings.resumed.empty()) {
    // Before the control server can grant a port: the resumed relays hold theirs first.
    Unpacked found = unpack(std::move(settings.resumed));
    const std::size_t parked = found.relays.size();
    const std::size_t resumed = parts->relays->resume(std::move(found.relays));
    if (resumed > 0) {
      console::out_line(console::lines::resumed_relays(resumed));
    }
    if (resumed < parked) {
      console::out_line(console::lines::closed_handed_relays(parked - resumed));
    }
    if (found.closed > 0) {
      console::out_line(console::lines::closed_stray_descriptors(found.closed));
    }
  }
  Parts& held = *parts;
  asio::co_spawn(held.runtime->main_context(),
                 serve(held.coordinator, *held.runtime, *held.relays, *held.shares,
                       std::move(settings.control)),
                 [&held](std::exception_ptr thrown, std::optional<Error> result) {
                   held.outcome = thrown ? error_from_exception(thrown) : std::move(result);
                 });
  return std::unique_ptr<Helper>(new Helper(std::move(parts)));
}

std::optional<Error> Helper::run() {
  parts_->runtime->main_context().run();
  return parts_->outcome;
}

void Helper::stop() { parts_->coordinator.trigger(); }

asio::io_context& Helper::worker() { return parts_->runtime->next_worker(); }

HandOver Helper::hand_over(std::chrono::milliseconds limit) {
  if (parts_->halted) return {};
  std::vector<ParkedRelay> parked = parts_->relays->park_all(limit);
  const std::size_t count = parked.size();
  HandOver packed = pack(std::move(parked));
  if (count > 0 && !packed.empty()) {
    console::out_line(console::lines::handing_relays_over(count));
  }
  return packed;
}

void Helper::halt() {
  if (parts_->halted) return;
  parts_->halted = true;
  parts_->runtime->stop();
}

Helper::~Helper() {
  // A helper destroyed without being run still has its control server's task on the main
  // context: stopping first makes it end cleanly should anything drive that context again.
  stop();
  halt();
}

}  // namespace orvane
