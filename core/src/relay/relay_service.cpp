#include "relay/relay_service.hpp"

#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include "net/peer_uid.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/runtime.hpp"
#include "relay/held_ports.hpp"
#include "relay/own_connections.hpp"
#include "relay/pending_relay.hpp"
#include "relay/port_allocator.hpp"
#include "relay/proxy_once.hpp"
#include "runtime/runtime_access.hpp"

namespace orvane {

struct RelayService::State {
  // Shared with the relays' entries, which may be dropped after the service (at a stop, with the
  // runtime).
  std::shared_ptr<HeldPorts> held = std::make_shared<HeldPorts>();
  // Inside an episode of descriptor or memory shortage: its line has been written.
  std::atomic<bool> short_of_resources{false};
  // Shared with the relays, which may end after the service.
  std::shared_ptr<OwnConnections> own = std::make_shared<OwnConnections>();
};

RelayService::RelayService(Runtime& runtime, UserShares& shares, RelaySettings settings)
    : runtime_(runtime), shares_(shares), settings_(settings), state_(std::make_unique<State>()) {
  // A context sets up its reactor (descriptors of its own) with its first socket. Done here for
  // every worker, before descriptors can run out, so that a shortage refuses relays on every
  // worker alike rather than on those that happen not to have served a connection yet. (Should it
  // fail now, get_available_port reports it when a relay asks.)
  for (unsigned i = 0; i < runtime_.worker_count(); ++i) {
    try {
      asio::ip::tcp::acceptor reactor_made(runtime_.next_worker());
    } catch (const std::system_error&) {
    }
  }
  // The lookups of the users who ask for relays and of their clients share one socket, made now
  // for the same reason (should it fail, the first lookup tries again).
  (void)open_peer_lookup();
}

RelayService::~RelayService() = default;

Activity RelayService::activity() const { return state_->held->relays().snapshot(); }

std::optional<PendingRelay> RelayService::start_tcp_proxy(std::string host, uid_t owner,
                                                          uid_t account) {
  if (!shares_.charge(account, Share::relays)) return std::nullopt;
  ShareHold held(shares_, account, Share::relays);
  State& state = *state_;
  const RelaySettings& settings = settings_;
  asio::io_context& worker = runtime_.next_worker();
  auto found = get_available_port(worker, settings.first_port, settings.ports_end, *state.held);
  if (!found) {
    if (!state.short_of_resources.exchange(true)) {
      // Fixed text (see console.hpp).
      console::err_line("Error opening relay port: " + found.error().text());
    }
    return std::nullopt;
  }
  if (!found.value()) return std::nullopt;
  state.short_of_resources.store(false, std::memory_order_relaxed);
  AvailablePort& available = *found.value();
  RelayJob job{std::move(available.listener),
               available.port,
               RelayTarget{std::move(host), settings.target_port},
               blocking_pool(runtime_),
               settings.accept_deadline,
               owner,
               account,
               shares_,
               state.own};
  return PendingRelay(worker, std::move(job), HeldPortEntry(state.held, available.port),
                      std::move(held));
}

}  // namespace orvane
