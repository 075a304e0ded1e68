#include "relay/pending_relay.hpp"

#include <utility>

#include "orvane_helper/spawn_task.hpp"

namespace orvane {

void spawn_relay(asio::io_context& worker, asio::awaitable<void> task, std::uint16_t port,
                 RelayHolds holds) {
  spawn_task(worker, TaskName{TaskKind::relay, port}, std::move(task), std::move(holds));
}

void PendingRelay::launch() && {
  const std::uint16_t port = job_.port;
  spawn_relay(worker_, proxy_once(std::move(job_)), port,
              RelayHolds{std::move(entry_), std::move(share_), std::move(registration_)});
}

}  // namespace orvane
