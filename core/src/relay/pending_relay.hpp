// PendingRelay: a relay whose listener holds its port but whose task has not started yet.
//
// launch() starts the detached one-shot relay (proxy_once); the accept deadline counts from there.
// The task runs on its worker context, which one thread runs (orvane_helper/runtime.hpp): its two
// copy directions never run at once. spawn_relay starts any relay task (a resumed one too): what
// the relay holds (RelayHolds) lives as long as the task, however it ends; an exception escaping
// the task (a fault: errors are values here) is reported on standard error (console/lines.hpp,
// error_in_relay), and the process goes on.
//
// Destroying a pending relay that was never launched closes its listener, gives its port back and
// leaves the running relays.
// Movable, not copyable; used by one task at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "relay/held_ports.hpp"
#include "relay/proxy_once.hpp"
#include "relay/running_relays.hpp"
#include "shares/user_shares.hpp"

namespace orvane {

// What a relay holds while its task lives: its port, its share of its user's, its place among the
// running relays.
struct RelayHolds {
  HeldPortEntry entry;
  ShareHold share;
  RunningRelays::Registration registration;
};

void spawn_relay(asio::io_context& worker, asio::awaitable<void> task, std::uint16_t port,
                 RelayHolds holds);

class PendingRelay {
 public:
  // Registered among the running relays at once, before its answer can reach anyone: a stop that
  // comes between the answer and the launch still waits for it and parks it.
  PendingRelay(asio::io_context& worker, RelayJob job, HeldPortEntry entry, ShareHold share,
               RunningRelays& running)
      : PendingRelay(worker, std::move(job), std::move(entry), std::move(share),
                     running.add(worker)) {}
  PendingRelay(PendingRelay&&) = default;
  PendingRelay& operator=(PendingRelay&&) = delete;

  std::uint16_t port() const { return job_.port; }
  void launch() &&;

 private:
  PendingRelay(asio::io_context& worker, RelayJob job, HeldPortEntry entry, ShareHold share,
               std::pair<RunningRelays::Registration, std::shared_ptr<RelayParking>> registered)
      : worker_(worker),
        job_(std::move(job)),
        entry_(std::move(entry)),
        share_(std::move(share)),
        registration_(std::move(registered.first)) {
    job_.parking = std::move(registered.second);
  }

  asio::io_context& worker_;
  RelayJob job_;
  HeldPortEntry entry_;
  ShareHold share_;  // the relay's share of its user's, given back as its port is
  RunningRelays::Registration registration_;
};

}  // namespace orvane
