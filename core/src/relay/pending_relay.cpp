#include "relay/pending_relay.hpp"

#include <asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

#include "console/lines.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/exception_error.hpp"

namespace orvane {

void spawn_relay(asio::io_context& worker, asio::awaitable<void> task, std::uint16_t port,
                 RelayHolds holds) {
  // The holds ride in the completion handler, so they are dropped when the task ends (or is
  // destroyed at a stop) without a coroutine frame of its own around the relay, which every live
  // relay would keep.
  asio::co_spawn(worker, std::move(task),
                 [holds = std::move(holds), port](const std::exception_ptr& thrown) {
                   if (thrown) {
                     console::err_line(
                         console::lines::error_in_relay(port, error_from_exception(thrown).text()));
                   }
                 });
}

void PendingRelay::launch() && {
  const std::uint16_t port = job_.port;
  spawn_relay(worker_, proxy_once(std::move(job_)), port,
              RelayHolds{std::move(entry_), std::move(share_), std::move(registration_)});
}

}  // namespace orvane
