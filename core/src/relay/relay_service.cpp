#include "relay/relay_service.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "console/lines.hpp"
#include "net/listener.hpp"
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
namespace {

std::optional<std::uint64_t> socket_inode(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_ino);
}

std::optional<int> socket_family(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  return address.ss_family;
}

}  // namespace

struct RelayService::State {
  // Shared with the relays' entries, which may be dropped after the service (at a stop, with the
  // runtime).
  std::shared_ptr<HeldPorts> held = std::make_shared<HeldPorts>();
  // Inside an episode of descriptor or memory shortage: its line has been written.
  std::atomic<bool> short_of_resources{false};
  // Shared with the relays, which may end after the service.
  std::shared_ptr<OwnConnections> own = std::make_shared<OwnConnections>();
  std::shared_ptr<RunningRelays> running = std::make_shared<RunningRelays>();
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

std::optional<PendingRelay> RelayService::start_tcp_proxy(std::string host,
                                                          const Requester& owner) {
  if (!shares_.charge(owner.account, Share::relays)) return std::nullopt;
  ShareHold held(shares_, owner.account, Share::relays);
  State& state = *state_;
  const RelaySettings& settings = settings_;
  asio::io_context& worker = runtime_.next_worker();
  auto found = get_available_port(worker, settings.first_port, settings.ports_end, *state.held);
  if (!found) {
    if (!state.short_of_resources.exchange(true)) {
      console::err_line(console::lines::error_opening_relay_port(found.error().text()));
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
               shares_,
               state.own,
               nullptr};  // given its parking as it is registered
  return PendingRelay(worker, std::move(job), HeldPortEntry(state.held, available.port),
                      std::move(held), *state.running);
}

std::vector<ParkedRelay> RelayService::park_all(std::chrono::milliseconds limit) {
  return state_->running->park_all(limit);
}

std::size_t RelayService::resume(std::vector<ParkedRelay> relays) {
  State& state = *state_;
  std::size_t resumed = 0;
  for (ParkedRelay& relay : relays) {
    if (relay.port < settings_.first_port || relay.port >= settings_.ports_end) continue;
    if (!shares_.charge(relay.account, Share::relays)) continue;
    ShareHold share(shares_, relay.account, Share::relays);
    if (!state.held->claim(relay.port)) continue;
    HeldPortEntry entry(state.held, relay.port);

    asio::io_context& worker = runtime_.next_worker();
    auto [registration, parking] = state.running->add(worker);
    const auto now = std::chrono::steady_clock::now();
    const auto remaining =
        relay.deadline > now
            ? std::chrono::duration_cast<std::chrono::milliseconds>(relay.deadline - now)
            : std::chrono::milliseconds(0);
    asio::ip::tcp::acceptor listener(worker);
    if (adopt_listener(listener, std::move(relay.listener))) continue;
    RelayJob job{std::move(listener),
                 relay.port,
                 std::move(relay.target),
                 blocking_pool(runtime_),
                 remaining,
                 Requester{relay.owner, relay.account},
                 shares_,
                 state.own,
                 std::move(parking)};
    std::optional<asio::ip::tcp::socket> client, upstream;
    OwnConnections::Entry own_mark;
    if (relay.client.valid()) {
      auto adopted = adopt_connection(worker.get_executor(), std::move(relay.client));
      if (!adopted) continue;
      client.emplace(std::move(*adopted));
    }
    if (relay.upstream.valid()) {
      // The target may have been reached over IPv6.
      auto inode = socket_inode(relay.upstream.get());
      auto family = socket_family(relay.upstream.get());
      if (!inode || !family) continue;
      own_mark = state.own->add(*inode);
      auto adopted =
          adopt_connection(worker.get_executor(), std::move(relay.upstream),
                           *family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
      if (!adopted) continue;
      upstream.emplace(std::move(*adopted));
    }
    spawn_relay(
        worker,
        resume_relay(std::move(job), std::move(client), std::move(upstream), std::move(own_mark)),
        relay.port, RelayHolds{std::move(entry), std::move(share), std::move(registration)});
    ++resumed;
  }
  return resumed;
}

}  // namespace orvane
