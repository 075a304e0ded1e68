#include "server/serve.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "console/lines.hpp"
#include "net/listener.hpp"
#include "net/passed_listener.hpp"
#include "net/peer_uid.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/runtime.hpp"
#include "server/accept_errors.hpp"
#include "server/connection.hpp"
#include "server/idle_exit.hpp"
#include "server/idle_memory.hpp"
#include "shares/requester.hpp"
#include "shares/user_shares.hpp"
#include "shutdown/shutdown_race.hpp"

namespace orvane {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Takes the control listener's connections and hands each to a connection task. Connections are
// taken with accept4 until none is waiting, and only then is the listener waited on (racing the
// shutdown trigger): a burst costs no reactor round trip per connection. Those waiting are taken a
// batch at a time, and the users of a batch are asked about at once (net/peer_uid.hpp): two system
// calls for the batch, not two for each connection.
class AcceptLoop {
 public:
  AcceptLoop(ShutdownCoordinator& coordinator, Runtime& runtime, RelayService& relays,
             UserShares& shares, tcp::acceptor& acceptor, const tcp::endpoint& bound,
             std::string listening_at, ActivityCount& connections)
      : coordinator_(coordinator),
        runtime_(runtime),
        relays_(relays),
        shares_(shares),
        acceptor_(acceptor),
        listening_at_(std::move(listening_at)),
        connections_(connections),
        local_(bound),
        // Accepted connections share the listener's end, bound to one address and port; should it
        // not be readable, each connection's own is read instead.
        local_known_(!bound.address().is_unspecified() && bound.port() != 0),
        // Made before any descriptor can run out: the timer's service is set up on first use.
        pause_timer_(acceptor.get_executor()) {
    batch_.reserve(kMaxPeersAsked);
    accepted_.reserve(kMaxPeersAsked);
  }

  // Until the trigger, or a failure of the listener: that failure, with the call and the address.
  asio::awaitable<std::optional<Error>> run() {
    for (;;) {
      // Once triggered, each pass gives the stop an even chance against connections still waiting.
      if (coordinator_.is_triggered() && co_await shutdown_first(coordinator_, acceptor_)) break;
      std::optional<Error> accept_failure = take_batch();
      // A socket that could not be made says more about the process than the accept after it.
      if (std::optional<Error> register_failure = admit_batch()) {
        if (!co_await go_on_after(*register_failure, "register a connection to")) break;
      } else if (accept_failure) {
        if (!co_await go_on_after(*accept_failure, "accept4")) break;
      }
    }
    co_return std::move(result_);
  }

 private:
  // Accepts up to a batch of connections; the failure of the accept that ended it (EAGAIN when
  // none was left waiting), none when the batch is full and more may be waiting.
  std::optional<Error> take_batch() {
    batch_.clear();
    accepted_.clear();
    while (batch_.size() < kMaxPeersAsked) {
      tcp::endpoint remote;
      Result<OwnedFd> fd = accept_connection(acceptor_, &remote);
      if (!fd) return fd.error();
      accepted_.push_back({fd->get(), remote});
      batch_.push_back(std::move(*fd));
    }
    return std::nullopt;
  }

  // Whose connection each of the batch is, asked once, now: every share is charged to that user.
  // One whose user cannot be known (its client may already have closed its end) is still served:
  // what it sent is read as from any other, and a relay asked for on it is refused. Gives the
  // first failure to register one with a worker.
  std::optional<Error> admit_batch() {
    std::vector<Result<PeerSocket>> peers;
    if (local_known_) {
      peers = identify_peers(local_, accepted_);
    } else {
      for (const OwnedFd& connection : batch_) peers.push_back(identify_peer(connection.get()));
    }
    std::optional<Error> first_failure;
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      Result<Requester> requester = peers[i] ? Result<Requester>(shares_.requester(peers[i]->uid))
                                             : Result<Requester>(peers[i].error());
      auto failure = admit(std::move(batch_[i]), std::move(requester));
      if (failure && !first_failure) first_failure = std::move(failure);
    }
    return first_failure;
  }

  // Serves one connection, its share charged to its requester's account; closed at once, with a
  // reset, when that account holds its share. The failure to register it with a worker, when that
  // is the system's: one of Asio's own (no errno value) concerns this connection alone.
  std::optional<Error> admit(OwnedFd connection, Result<Requester> requester) {
    const uid_t account = account_of(requester);
    if (!shares_.charge(account, Share::connections)) {
      refuse_connection(std::move(connection));
      return std::nullopt;
    }
    ShareHold held(shares_, account, Share::connections);
    auto socket = adopt_connection(runtime_.next_worker().get_executor(), std::move(connection));
    if (!socket) {
      if (socket.error().is_system()) return socket.error();
      return std::nullopt;
    }
    pause_ = kFirstPause;
    if (shortage_.open() && shortage_.accepted_at(ShortageEpisode::Clock::now())) {
      console::out_line(console::lines::accepting_again());
    }
    start_connection(std::move(*socket), relays_, shares_, std::move(requester), std::move(held),
                     connections_.begin());
    return std::nullopt;
  }

  // What follows a failure of `call`: waiting for the next connection, a pause while short of
  // descriptors or memory, or the end; false when accepting ends (result_ says why, if it failed).
  asio::awaitable<bool> go_on_after(const Error& failure, const char* call) {
    switch (classify_accept_error(failure)) {
      case AcceptFailure::none_waiting:
        co_return !co_await shutdown_first(coordinator_, acceptor_);
      case AcceptFailure::one_connection:
        co_return true;
      case AcceptFailure::exhaustion: {
        if (shortage_.shortage_at(ShortageEpisode::Clock::now())) {
          console::err_line(console::lines::error_accepting_connection(failure.text()));
        }
        pause_timer_.expires_after(pause_);
        const bool go_on = !co_await shutdown_first(coordinator_, pause_timer_);
        pause_ = std::min(pause_ * 2, kLongestPause);
        co_return go_on;
      }
      case AcceptFailure::fatal:
        break;
    }
    result_ = failure.in_context(call + (" " + listening_at_));
    co_return false;
  }

  ShutdownCoordinator& coordinator_;
  Runtime& runtime_;
  RelayService& relays_;
  UserShares& shares_;
  tcp::acceptor& acceptor_;
  const std::string listening_at_;
  ActivityCount& connections_;
  const tcp::endpoint local_;
  const bool local_known_;
  asio::steady_timer pause_timer_;
  std::chrono::milliseconds pause_ = kFirstPause;
  ShortageEpisode shortage_;
  std::vector<OwnedFd> batch_;
  std::vector<AcceptedConnection> accepted_;  // the batch's descriptors and their clients' ends
  std::optional<Error> result_;
};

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
  if (ignored) bound = tcp::endpoint();  // not known: each connection's own end is read instead
  const std::string listening_at = options.address + ":" + std::to_string(bound.port());
  // Scripts wait for this line to know the helper is ready.
  console::out_line(console::lines::listening(listening_at));
  if (options.on_listening) options.on_listening(bound.port());
  // Every control connection counts, for the memory trim; the idle exit reads the same count.
  ActivityCount connections(trim_memory_when_quiet);
  if (options.idle_exit) {
    start_idle_exit(acceptor.get_executor(), coordinator, connections, relays, *options.idle_exit);
  }

  AcceptLoop loop(coordinator, runtime, relays, shares, acceptor, bound, listening_at, connections);
  std::optional<Error> result = co_await loop.run();
  if (!result && options.on_stopping) options.on_stopping();
  acceptor.close(ignored);
  // A failed listener ends serve without a trigger: this one ends the idle exit's wait, which
  // would otherwise hold up the process's exit for up to its idle time.
  coordinator.trigger();
  co_return result;
}

}  // namespace orvane
