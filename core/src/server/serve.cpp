#include "server/serve.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <vector>

#include "net/listener.hpp"
#include "net/passed_listener.hpp"
#include "net/peer_uid.hpp"
#include "orvane_helper/console.hpp"
#include "runtime/runtime.hpp"
#include "server/accept_errors.hpp"
#include "server/connection.hpp"
#include "server/idle_exit.hpp"
#include "server/idle_memory.hpp"
#include "shares/user_shares.hpp"
#include "shutdown/shutdown_race.hpp"

namespace orvane {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

}  // namespace

asio::awaitable<std::optional<Error>> serve(ShutdownCoordinator coordinator, Runtime& runtime,
                                            RelayService& relays, UserShares& shares,
                                            ServeOptions options) {
  // The address is fixed text in the program; a failure to read it ends serve like any other.
  std::error_code address_ec;
  auto address = asio::ip::make_address_v4(options.address, address_ec);
  if (address_ec) co_return Error::from(address_ec);
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (auto failure = options.passed_listener.valid()
                         ? adopt_listener(acceptor, std::move(options.passed_listener))
                         : open_listener(acceptor, address, options.port)) {
    co_return failure;
  }

  std::error_code ignored;
  tcp::endpoint bound = acceptor.local_endpoint(ignored);
  // Accepted connections share the listener's end, bound to one address and port; should it not
  // be readable, each connection's own is read instead.
  const bool bound_known = !ignored && !bound.address().is_unspecified() && bound.port() != 0;
  const std::string listening_at = options.address + ":" + std::to_string(bound.port());
  // Fixed text (see console.hpp): scripts wait for this line to know the helper is ready.
  console::out_line("Orvane helper listening on http://" + listening_at);
  if (options.on_listening) options.on_listening(bound.port());
  // Every control connection counts, for the memory trim; the idle exit reads the same count.
  ActivityCount connections(trim_memory_when_quiet);
  if (options.idle_exit) {
    start_idle_exit(acceptor.get_executor(), coordinator, connections, relays, *options.idle_exit);
  }

  // Made before any descriptor can run out: the timer's service is set up on first use.
  asio::steady_timer pause_timer(acceptor.get_executor());
  std::optional<Error> result;
  std::chrono::milliseconds pause = kFirstPause;
  ShortageEpisode shortage;

  // Connections are taken with accept4 until none is waiting, and only then is the listener
  // waited on (racing the shutdown trigger): a burst costs no reactor round trip per connection.
  // Those waiting are taken a batch at a time, and the users of a batch are asked about at once
  // (net/peer_uid.hpp): two system calls for the batch, not two for each connection.
  std::vector<OwnedFd> burst;
  std::vector<tcp::endpoint> client_ends;
  burst.reserve(kMaxPeersAsked);
  client_ends.reserve(kMaxPeersAsked);
  for (bool accepting = true; accepting;) {
    if (coordinator.is_triggered()) break;
    int failure = 0;  // errno of the accept that ended the batch, or of making a socket
    burst.clear();
    client_ends.clear();
    while (burst.size() < kMaxPeersAsked) {
      tcp::endpoint client_end;
      Result<OwnedFd> fd = accept_connection(acceptor, &client_end);
      if (!fd) {
        failure = fd.error().code();
        break;
      }
      burst.push_back(std::move(*fd));
      client_ends.push_back(client_end);
    }
    // Whose connection each is, asked once, now: every share is charged to that user. One whose
    // user cannot be known (its client may already have closed its end) is still served: what it
    // sent is read as from any other, and a relay asked for on it is refused. A connection's own
    // end is the listener's address, bound to one address and port.
    std::vector<Result<PeerSocket>> peers;
    if (bound_known) {
      peers = identify_peers(bound, client_ends);
    } else {
      for (const OwnedFd& accepted : burst) peers.push_back(identify_peer(accepted.get()));
    }
    int socket_failure = 0;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      Result<PeerSocket>& peer = peers[i];
      ControlPeer control_peer{peer ? Result<uid_t>(peer->uid) : Result<uid_t>(peer.error()),
                               peer ? shares.account_of(peer->uid) : kUnknownUser};
      if (!shares.charge(control_peer.account, Share::connections)) {
        refuse_connection(std::move(burst[i]));
        continue;
      }
      ShareHold held(shares, control_peer.account, Share::connections);
      auto socket =
          adopt_connection(runtime.connection_worker().get_executor(), std::move(burst[i]));
      if (socket) {
        pause = kFirstPause;
        if (shortage.open() && shortage.accepted_at(ShortageEpisode::Clock::now())) {
          // Fixed text (see console.hpp).
          console::out_line("Accepting connections again");
        }
        start_connection(std::move(*socket), relays, shares, std::move(control_peer),
                         std::move(held), connections.begin());
        continue;
      }
      // A failure of Asio's own (no errno value) concerns this connection alone.
      if (socket.error().is_system() && socket_failure == 0) socket_failure = socket.error().code();
    }
    // A socket that could not be made says more about the process than the accept after it.
    const char* failed_call = "accept4";
    if (socket_failure != 0) {
      failure = socket_failure;
      failed_call = "register a connection to";
    }
    if (failure == 0) continue;  // a whole batch: more may be waiting
    if (failure == EAGAIN || failure == EWOULDBLOCK) {
      if (co_await shutdown_first(coordinator, acceptor)) break;
      continue;
    }
    switch (classify_accept_error(failure)) {
      case AcceptFailure::one_connection:
        break;
      case AcceptFailure::exhaustion:
        if (shortage.shortage_at(ShortageEpisode::Clock::now())) {
          // Fixed text (see console.hpp).
          console::err_line("Error accepting connection: " + Error::system(failure).text());
        }
        pause_timer.expires_after(pause);
        accepting = !co_await shutdown_first(coordinator, pause_timer);
        pause = std::min(pause * 2, kLongestPause);
        break;
      case AcceptFailure::fatal:
        result = Error::system(failure).in_context(failed_call + (" " + listening_at));
        accepting = false;
        break;
    }
  }
  if (!result && options.on_stopping) options.on_stopping();
  acceptor.close(ignored);
  // A failed listener ends serve without a trigger: this one ends the idle exit's wait, which
  // would otherwise hold up the process's exit for up to its idle time.
  coordinator.trigger();
  co_return result;
}

}  // namespace orvane
