#include "orvane_helper/helper.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "handover/hand_over_state.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/exception_error.hpp"
#include "relay/relay_service.hpp"
#include "runtime/runtime.hpp"
#include "server/serve.hpp"
#include "shares/user_shares.hpp"
#include "shutdown/shutdown_coordinator.hpp"

namespace orvane {

struct Helper::Parts {
  std::unique_ptr<UserShares> shares;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<RelayService> relays;
  ShutdownCoordinator coordinator;
  std::optional<Error> outcome;
  bool halted = false;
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
    // Fixed texts (see console.hpp).
    if (resumed > 0) {
      console::out_line("Resumed " + std::to_string(resumed) +
                        " relays handed over by the previous helper");
    }
    if (resumed < parked) {
      console::out_line("Closed " + std::to_string(parked - resumed) +
                        " relays handed over by the previous helper: their ports or shares are "
                        "taken");
    }
    if (found.closed > 0) {
      console::out_line("Closed " + std::to_string(found.closed) +
                        " descriptors left by a previous helper that did not hand them over in "
                        "order");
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
    // Fixed text (see console.hpp).
    console::out_line("Handing " + std::to_string(count) + " relays over to the next start");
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
  // The runtime first: it destroys every task still alive (connections, relays, the idle exit),
  // and those refer to the relay service and the shares.
  parts_->runtime.reset();
  parts_->relays.reset();
  parts_->shares.reset();
}

}  // namespace orvane
