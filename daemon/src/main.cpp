// Process entry of the Orvane helper: prepares the process (its limits, the service manager's
// environment, its confinement), starts the helper (orvane_helper/helper.hpp) with the signal
// watcher beside it, serves on the initial thread and turns the outcome into the final console
// line and exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "asio_compat.hpp"
#include "console/lines.hpp"
#include "orvane_helper/confinement.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/error.hpp"
#include "orvane_helper/exception_error.hpp"
#include "orvane_helper/helper.hpp"
#include "orvane_helper/service_manager.hpp"
#include "orvane_helper/spawn_task.hpp"

namespace {

// How long the exit waits for the console to write out its last lines. A console that nobody
// reads must not delay a stop; one that is read takes far less.
constexpr std::chrono::milliseconds kExitFlushLimit{250};
// How long a stop may wait for the relays to park, and then for the service manager to take them:
// together within the units' TimeoutStopSec=30s. systemd 252 compares each descriptor it is given
// with every one it holds: the 2,700 of 1,000 relays take it about 3 s, so a full store of 4,096
// would take about 7 (estimated, not measured); a store cut short keeps the relays it took
// (relay/hand_over_state.hpp).
constexpr std::chrono::milliseconds kParkLimit{2000};
constexpr std::chrono::milliseconds kStoreLimit{20000};

// Runs before main: a closed standard descriptor would otherwise be handed to the first socket,
// and a peer that goes away must give a write error, not end the process.
__attribute__((constructor)) void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int opened = ::open("/dev/null", O_RDWR);
      if (opened < 0) std::abort();
      if (opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

// The shares bound what users may hold (connections, relays); the descriptors beyond them are the
// system's to give, up to the hard limit (the units set the one the shares are sized for).
void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Waits for the first SIGTERM or SIGINT. The signal set outlives this task (main owns it), so the
// handling stays installed and a second signal while stopping is absorbed.
asio::awaitable<void> wait_for_shutdown_signal(asio::signal_set& signals) {
  co_await signals.async_wait(orvane::asio_compat::as_tuple(asio::use_awaitable));
}

// Subscribes to SIGTERM, then SIGINT, and stops at the first failure (reported), so that a
// signal whose subscription failed, and any after it, keep their default action. True when at
// least one signal was subscribed: a subscribed signal is caught, so a watcher must then wait for
// it, or it would be caught and ignored.
bool subscribe(asio::signal_set& signals) {
  bool any = false;
  for (int number : {SIGTERM, SIGINT}) {
    std::error_code ec;
    signals.add(number, ec);
    if (ec) {
      const std::string diagnostic = orvane::Error::from(ec).diagnostic();
      orvane::console::err_line(number == SIGTERM
                                    ? orvane::console::lines::sigterm_handler_failed(diagnostic)
                                    : orvane::console::lines::sigint_handler_failed(diagnostic));
      break;
    }
    any = true;
  }
  return any;
}

asio::awaitable<void> signal_watcher(asio::signal_set& signals, orvane::Helper& helper) {
  co_await wait_for_shutdown_signal(signals);
  // Only queued: a console nobody reads cannot hold up the stop.
  orvane::console::out_line(orvane::console::lines::shutdown_signal());
  helper.stop();
}

// The first signal set opens the pipe through which signals reach the runtime: at a descriptor
// limit that leaves none for it, the helper serves without a watcher, as when subscribing fails,
// and the stop signals keep their default action.
std::optional<asio::signal_set> make_signal_set(orvane::Helper& helper) {
  try {
    return std::optional<asio::signal_set>(std::in_place, helper.worker());
  } catch (const std::system_error& failure) {
    orvane::console::err_line(orvane::console::lines::sigterm_handler_failed(
        orvane::error_from_system_error(failure).diagnostic()));
    return std::nullopt;
  }
}

// The subscriptions are made here, before the control listener exists, so that a signal sent
// once the listening line is out always gets the orderly stop; the wait runs on a worker.
void spawn_signal_handler(asio::signal_set& signals, orvane::Helper& helper) {
  if (!subscribe(signals)) return;
  orvane::spawn_task(signals.get_executor(), orvane::TaskName{orvane::TaskKind::signal_watcher},
                     signal_watcher(signals, helper));
}

// At an orderly stop under a manager that keeps descriptors: the relays go on in the next start.
void hand_relays_over(orvane::Helper& helper, const orvane::ServiceManager& manager) {
  orvane::HandOver parked = helper.hand_over(kParkLimit);
  if (parked.empty()) return;
  if (auto failure =
          manager.store(std::move(parked), std::chrono::steady_clock::now() + kStoreLimit)) {
    orvane::console::err_line(
        orvane::console::lines::error_handing_relays_over(failure->diagnostic()));
  }
}

}  // namespace

int main() {
  raise_open_files_limit();
  // First, while the process has one thread and before it is confined: it changes the environment,
  // inspects a passed socket and connects to the manager's notification socket (which may be an
  // abstract one, out of reach once confined; a socket connected before stays usable).
  orvane::HelperSettings settings;
  orvane::ServeOptions& options = settings.control;
  auto manager = orvane::ServiceManager::from_environment(options.address, options.port);
  if (!manager) {
    orvane::console::err_line(orvane::console::lines::fatal_error(manager.error().diagnostic()));
    orvane::console::flush(kExitFlushLimit);
    return 1;
  }
  options.passed_listener = manager->take_listener();
  settings.resumed = manager->take_stored();
  options.idle_exit = manager->idle_exit();
  options.on_listening = [&manager](std::uint16_t) { manager->notify_ready(); };
  options.on_stopping = [&manager] { manager->notify_stopping(); };

  // Then, still the only thread and before any peer has been heard: what runs later, every thread
  // the runtime and the console start included, inherits the confinement.
  const orvane::RelaySettings& relays = settings.relays;
  auto confinement = orvane::confine_process(
      {options.port, relays.first_port, relays.ports_end, relays.target_port});
  if (!confinement.full()) {
    // Said once at start, with each step that fell short and why.
    orvane::console::err_line(orvane::console::lines::not_fully_confined(confinement.reasons()));
  }

  auto started = orvane::Helper::start(std::move(settings));
  if (!started) {
    orvane::console::err_line(orvane::console::lines::runtime_failed(started.error().diagnostic()));
    orvane::console::flush(kExitFlushLimit);
    return 101;
  }
  std::unique_ptr<orvane::Helper> helper = std::move(started).value();
  std::optional<asio::signal_set> signals = make_signal_set(*helper);
  if (signals) spawn_signal_handler(*signals, *helper);
  std::optional<orvane::Error> outcome = helper->run();
  if (!outcome && manager->keeps_descriptors()) hand_relays_over(*helper, *manager);

  // From here on a late SIGTERM or SIGINT stays pending: every thread the library started blocks
  // them, and now this one does too. Once the signal set is gone the default action would
  // otherwise end the process, on whichever thread took the signal, before its exit status is set.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  helper->halt();
  signals.reset();
  helper.reset();

  if (outcome)
    orvane::console::err_line(orvane::console::lines::fatal_error(outcome->diagnostic()));
  orvane::console::flush(kExitFlushLimit);
  return outcome ? 1 : 0;
}
