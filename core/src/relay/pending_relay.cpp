#include "relay/pending_relay.hpp"

#include <utility>

#include "orvane_helper/spawn_task.hpp"

namespace orvane {

void spawn_relay(asio::io_context& worker, asio::awaitable<void> task, std::uint16_t port) {
  // What the relay holds is in its job, in the task's frame: its entry must outlast the waits that
  // refer to it, which go with that frame.
  spawn_task(worker, TaskName{TaskKind::relay, port}, std::move(task));
}

void PendingRelay::launch() && {
  const std::uint16_t port = job_.relay.port();
  job_.deadline = std::chrono::steady_clock::now() + accept_wait_;
  spawn_relay(worker_, proxy_once(std::move(job_)), port);
}

}  // namespace orvane
