#include "relay/pending_relay.hpp"

#include <asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

#include "orvane_helper/console.hpp"
#include "orvane_helper/exception_error.hpp"

namespace orvane {

void PendingRelay::launch() && {
  // The entry rides in the completion handler, so it is dropped when the task ends (or is
  // destroyed at a stop) without a coroutine frame of its own around the relay, which every live
  // relay would keep.
  const std::uint16_t port = job_.port;
  asio::co_spawn(worker_, proxy_once(std::move(job_)),
                 [entry = std::move(entry_), share = std::move(share_),
                  port](const std::exception_ptr& thrown) {
                   if (thrown) {
                     // Fixed text (see console.hpp).
                     console::err_line("Error in relay on port " + std::to_string(port) + ": " +
                                       error_from_exception(thrown).text());
                   }
                 });
}

}  // namespace orvane
