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
#include "relay/hand_over_state.hpp"
#include "relay/port_allocator.hpp"
#include "runtime/runtime.hpp"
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

RelayService::RelayService(Runtime& runtime, UserShares& shares, RelaySettings settings)
    : runtime_(runtime),
      shares_(shares),
      settings_(settings),
      tools_{blocking_pool(runtime), shares, own_} {
  // A context sets up its reactor (descriptors of its own) with its first socket. Done here for
  // every worker, before descriptors can run out, so that a shortage refuses relays on every
  // worker alike rather than on those that happen not to have served a connection yet. (Should it
  // fail now, get_available_port reports it when a relay asks.)
  for (unsigned i = 0; i < runtime_.worker_count(); ++i) {
    try {
      asio::ip::tcp::acceptor reactor_made(runtime_.worker(i));
    } catch (const std::system_error&) {
    }
  }
  // The lookups of the users who ask for relays and of their clients share one socket, made now
  // for the same reason (should it fail, the first lookup tries again).
  (void)open_peer_lookup();
}

Activity RelayService::activity() const { return registry_.activity(); }

std::optional<PendingRelay> RelayService::start_tcp_proxy(std::string host,
                                                          const Requester& owner) {
  if (!shares_.charge(owner.account, Share::relays)) return std::nullopt;
  ShareHold share(shares_, owner.account, Share::relays);
  asio::io_context& worker = runtime_.next_worker();
  auto found =
      get_available_port(worker, settings_.first_port, settings_.ports_end, registry_, owner);
  if (!found) {
    if (!short_of_resources_.exchange(true)) {
      console::err_line(console::lines::error_opening_relay_port(found.error().text()));
    }
    return std::nullopt;
  }
  if (!found.value()) return std::nullopt;
  short_of_resources_.store(false, std::memory_order_relaxed);
  AvailablePort& available = *found.value();
  return PendingRelay(worker,
                      RelayJob{.relay = std::move(available.relay),
                               .share = std::move(share),
                               .tools = tools_,
                               .target = RelayTarget{std::move(host), settings_.target_port},
                               .deadline = {},  // set at launch
                               .listener = std::move(available.listener)},
                      settings_.accept_deadline);
}

std::vector<ParkedRelay> RelayService::park_all(std::chrono::milliseconds limit) {
  return registry_.park_all(limit);
}

RelayService::HandedOver RelayService::hand_over(std::chrono::milliseconds limit) {
  std::vector<ParkedRelay> parked = park_all(limit);
  const std::size_t count = parked.size();
  return HandedOver{pack(std::move(parked)), count};
}

RelayService::TakenOver RelayService::take_over(HandOver stored) {
  Unpacked found = unpack(std::move(stored));
  const std::size_t parked = found.relays.size();
  return TakenOver{parked, resume(std::move(found.relays)), found.closed};
}

std::size_t RelayService::resume(std::vector<ParkedRelay> relays) {
  std::size_t resumed = 0;
  for (ParkedRelay& relay : relays) {
    if (relay.port < settings_.first_port || relay.port >= settings_.ports_end) continue;
    if (!shares_.charge(relay.owner.account, Share::relays)) continue;
    ShareHold share(shares_, relay.owner.account, Share::relays);
    asio::io_context& worker = runtime_.next_worker();
    auto entered = registry_.enter(relay.port, relay.owner, worker, relay.phase);
    if (!entered) continue;

    asio::ip::tcp::acceptor listener(worker);
    if (adopt_listener(listener, std::move(relay.listener))) continue;
    RelayJob job{.relay = std::move(*entered),
                 .share = std::move(share),
                 .tools = tools_,
                 .target = std::move(relay.target),
                 .deadline = relay.deadline,
                 .listener = std::move(listener)};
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
      own_mark = own_.add(*inode);
      auto adopted =
          adopt_connection(worker.get_executor(), std::move(relay.upstream),
                           *family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
      if (!adopted) continue;
      upstream.emplace(std::move(*adopted));
    }
    spawn_relay(
        worker,
        resume_relay(std::move(job), std::move(client), std::move(upstream), std::move(own_mark)),
        relay.port);
    ++resumed;
  }
  return resumed;
}

}  // namespace orvane
