// PendingRelay: a relay whose listener holds its port but whose task has not started yet.
//
// launch() starts the detached one-shot relay (proxy_once); the accept deadline counts from there.
// The task runs on its worker context, which one thread runs (runtime/runtime.hpp): its two
// copy directions never run at once. spawn_relay starts any relay task (a resumed one too); what
// the relay holds is in its job, which the task owns, so it is given back however the task ends.
// An exception escaping the task (a fault: errors are values here) is reported on standard error
// (console/lines.hpp, error_in_relay), and the process goes on.
//
// The relay is in its service's registry from the moment its port is granted, before its answer
// can reach anyone: a stop that comes between the answer and the launch still waits for it and
// parks it. Destroying a pending relay that was never launched closes its listener and drops its
// entry, so its port is free again at once.
// Movable, not copyable; used by one task at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

#include "relay/proxy_once.hpp"

namespace orvane {

void spawn_relay(asio::io_context& worker, asio::awaitable<void> task, std::uint16_t port);

class PendingRelay {
 public:
  // `job`'s deadline is set at launch, `accept_wait` from then.
  PendingRelay(asio::io_context& worker, RelayJob job, std::chrono::milliseconds accept_wait)
      : worker_(worker), job_(std::move(job)), accept_wait_(accept_wait) {}
  PendingRelay(PendingRelay&&) = default;
  PendingRelay& operator=(PendingRelay&&) = delete;

  std::uint16_t port() const { return job_.relay.port(); }
  void launch() &&;

 private:
  asio::io_context& worker_;
  RelayJob job_;
  std::chrono::milliseconds accept_wait_;
};

}  // namespace orvane
