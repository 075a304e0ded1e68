// ServiceManager: what the service manager (systemd) hands the process at start, taken the
// documented way, from the environment, without libsystemd:
//   - socket activation: LISTEN_PID and LISTEN_FDS name descriptors from 3 on. The helper takes
//     exactly one, a listening TCP socket on the control address, and serves on it instead of
//     binding; none passed (LISTEN_FDS=0) is as if none were, and any other set (stored
//     descriptors aside) is an error. Under
//     socket activation the helper also ends when idle (idle_exit), and the manager starts it
//     again at the next connection.
//   - readiness: NOTIFY_SOCKET names a datagram socket for "READY=1" and "STOPPING=1".
//   - the descriptor store: descriptors a previous process of the service stored ("FDSTORE=1")
//     come back among the passed ones, named in LISTEN_FDNAMES; those named for a hand-over
//     (orvane_helper/hand_over.hpp) are taken apart from the listener (take_stored), and removed
//     from the store at once ("FDSTOREREMOVE=1"), so that what this process does with them is
//     never handed to a later one unless it stores them again. store() stores a hand-over at a
//     stop; a manager keeps it for the next start when the stop is part of a restart, and closes
//     it when the service is stopped for good.
//
// from_environment reads those variables and removes them from the environment (with
// LISTEN_FDNAMES and FDSTORE), checks the passed socket and connects the notification socket. It
// must run while the process has one thread (it changes the environment), and before the process
// confines itself: it inspects descriptor 3 and connects to the notification socket's path or
// abstract name. Nothing it keeps needs either again. Without any of the variables it changes
// nothing, and the notify calls do nothing.
//
// ORVANE_HELPER_IDLE_SECONDS (1 to 600), read only under socket activation, shortens the idle
// time for tests; any other value leaves kIdleExitAfter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "orvane_helper/error.hpp"
#include "orvane_helper/hand_over.hpp"
#include "orvane_helper/owned_fd.hpp"

namespace orvane {

namespace systemd {
class NotifySocket;
}

// Long enough that a page's requests, minutes apart within one session, find the helper running
// and the journal gets at most a start and a stop line per idle stretch; a restart costs a page
// only the few milliseconds of a cold start.
inline constexpr std::chrono::minutes kIdleExitAfter{10};

class ServiceManager {
 public:
  static Result<ServiceManager> from_environment(std::string_view address, std::uint16_t port);
  ServiceManager(ServiceManager&&) noexcept;
  ServiceManager& operator=(ServiceManager&&) noexcept;
  ~ServiceManager();

  // The passed listener, checked, non-blocking and close-on-exec; none (invalid) when none was
  // passed, and at a second call.
  OwnedFd take_listener();
  // How long the helper may stay idle before it ends: set under socket activation only.
  std::optional<std::chrono::milliseconds> idle_exit() const { return idle_exit_; }

  // What a previous process stored for this one; empty at a second call.
  HandOver take_stored() { return std::move(stored_); }

  // Failures are ignored: a manager that no longer listens has nothing to learn.
  void notify_ready() const;
  void notify_stopping() const;

  // Whether a hand-over can be stored: a manager is there to take it, and has not said that its
  // store holds nothing (FDSTORE=0, which systemd 254 and later set from FileDescriptorStoreMax=).
  bool keeps_descriptors() const;
  // Stores every descriptor of `hand_over` under its name, in order, and waits until the manager
  // has taken them all, at most until `until`. Gives the first failure; what was sent before it
  // stays stored, what was not is closed.
  std::optional<Error> store(HandOver hand_over, std::chrono::steady_clock::time_point until) const;

 private:
  ServiceManager();
  OwnedFd listener_;
  HandOver stored_;
  bool store_refused_ = false;  // FDSTORE=0
  std::optional<std::chrono::milliseconds> idle_exit_;
  std::unique_ptr<systemd::NotifySocket> notify_;
};

}  // namespace orvane
