#include "relay/pending_relay.hpp"

#include <asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

#include "orvane_helper/console.hpp"
#include "orvane_helper/exception_error.hpp"

namespace orvane {

void spawn_relay(asio::io_context& worker, asio::awaitable<void> task, std::uint16_t port) {
  asio::co_spawn(worker, std::move(task), [port](const std::exception_ptr& thrown) {
    if (thrown) {
      // Fixed text (see console.hpp).
      console::err_line("Error in relay on port " + std::to_string(port) + ": " +
                        error_from_exception(thrown).text());
    }
  });
}

void PendingRelay::launch() && {
  const std::uint16_t port = job_.relay.port();
  job_.deadline = std::chrono::steady_clock::now() + accept_wait_;
  spawn_relay(worker_, proxy_once(std::move(job_)), port);
}

}  // namespace orvane
