#include "relay/proxy_once.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "asio_compat.hpp"
#include "console/console_escape.hpp"
#include "console/lines.hpp"
#include "net/listener.hpp"
#include "net/peer_uid.hpp"
#include "net/resource_shortage.hpp"
#include "orvane_helper/console.hpp"
#include "relay/own_connections.hpp"
#include "relay/running_relays.hpp"
#include "relay/stream_copy.hpp"
#include "relay/target_connect.hpp"
#include "runtime/first_of.hpp"
#include "shares/user_shares.hpp"

namespace orvane {
namespace {

using asio::ip::tcp;

// Whether a client waits in the listener's queue. The system takes the new descriptor before it
// looks for a connection, so accepting fails for want of descriptors also with nobody there: only
// a client that is waiting makes that the relay's failure.
bool client_waiting(tcp::acceptor& listener) {
  pollfd ready{listener.native_handle(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

// Whether a line of the relay's may be printed: its lines are rationed as its user's are
// (shares/user_shares.hpp).
bool may_say(RelayJob& job) { return job.shares.allow_line(job.owner.account); }

// Keeps the relay's port from every other program while the relay lives, once its one client is
// in: the listener stops listening (later clients are refused at once, as by a closed port, and
// nothing can wait in its queue) but stays bound, and no longer lets its address be shared, so
// that no other socket, of any user and with or without SO_REUSEADDR or SO_REUSEPORT, can bind
// the port and catch the owner's next connection. The port is let go when the relay ends.
void hold_port(tcp::acceptor& listener) {
  ::shutdown(listener.native_handle(), SHUT_RDWR);
  int off = 0;
  ::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
}

// Clears a relay's interrupt when the objects it refers to go, however the coroutine ends.
class InterruptScope {
 public:
  InterruptScope(RelayParking* parking, std::function<void()> interrupt) : parking_(parking) {
    if (parking_) parking_->set_interrupt(std::move(interrupt));
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  ~InterruptScope() {
    if (parking_) parking_->set_interrupt(nullptr);
  }

 private:
  RelayParking* parking_;
};

bool parking_requested(const RelayJob& job) { return job.parking && job.parking->requested(); }

// The descriptor of a socket or listener, taken from the reactor without closing it.
template <typename Socket>
OwnedFd release_fd(Socket& socket) {
  std::error_code ignored;
  return OwnedFd(socket.is_open() ? socket.release(ignored) : -1);
}

struct Accepted {
  std::optional<tcp::socket> client;  // none: the deadline passed first, or the relay parked
  bool parked = false;
};

// Waits for the owner's client until the deadline: the client, none when the deadline passed
// first or the relay was asked to park (said so), or the error that made the accept fail. A client
// that is ready wins over a deadline that has passed: the accept is always tried before the clock
// is looked at. Clients of other users are refused as they come; the first refusal is said once,
// and after each one the clock is looked at, so a loop of them can neither keep the relay past its
// deadline nor hold the worker.
asio::awaitable<Result<Accepted>> accept_owner_client(RelayJob& job,
                                                      asio::steady_timer::time_point until) {
  tcp::acceptor& listener = job.listener;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, until);
  // A request to park ends the wait; clients still in the listener's queue go with it.
  InterruptScope interrupt(job.parking.get(), [&listener] {
    std::error_code ignored;
    listener.cancel(ignored);
  });
  struct {
    bool other_user = false, unknown_user = false, own_connection = false;
  } said;
  for (;;) {
    if (parking_requested(job)) co_return Accepted{std::nullopt, true};
    Result<OwnedFd> fd = accept_connection(listener);
    if (fd) {
      Result<PeerSocket> peer = identify_peer(fd->get());
      // The helper's own connection to a target is never a client, whoever owns the relay: it
      // carries the helper's uid, which may well be the owner's.
      const bool own_connection = peer && job.own->contains(peer->inode);
      if (peer && peer->uid == job.owner.uid && !own_connection) {
        auto client = adopt_connection(executor, std::move(*fd));
        if (!client) co_return client.error();
        co_return Accepted{std::move(*client)};
      }
      // Out of descriptors or memory, the user of the client cannot be known, whoever it is: the
      // relay fails as when the accept itself does.
      if (!peer && is_resource_shortage(peer.error().code())) {
        refuse_connection(std::move(*fd));
        co_return peer.error();
      }
      refuse_connection(std::move(*fd));
      // Each kind of refusal is said once per relay, with its own cause. A client that had closed
      // its end before it could be asked about is gone: nothing to say.
      if (own_connection) {
        if (!said.own_connection && may_say(job)) {
          console::out_line(console::lines::refused_own_connection(job.port));
        }
        said.own_connection = true;
      } else if (peer) {
        if (!said.other_user && may_say(job)) {
          console::out_line(console::lines::refused_other_user(job.port));
        }
        said.other_user = true;
      } else if (!peer_has_gone(peer.error())) {
        if (!said.unknown_user && may_say(job)) {
          console::out_line(console::lines::refused_unknown_user(job.port, peer.error().text()));
        }
        said.unknown_user = true;
      }
      if (deadline.expiry() <= asio::steady_timer::clock_type::now()) co_return Accepted{};
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    const int accept_errno = fd.error().code();
    const bool nothing_waiting = accept_errno == EAGAIN || accept_errno == EWOULDBLOCK ||
                                 (is_resource_shortage(accept_errno) && !client_waiting(listener));
    if (!nothing_waiting) co_return fd.error();
    if (deadline.expiry() <= asio::steady_timer::clock_type::now()) co_return Accepted{};
    (void)co_await first_of(listener.async_wait(tcp::acceptor::wait_read, asio_compat::deferred),
                            deadline.async_wait(asio_compat::deferred));
  }
}

// Hands the parked relay in; what it holds goes with it, unclosed.
void park(RelayJob& job, RelayPhase phase, asio::steady_timer::time_point deadline,
          std::optional<tcp::socket>& client, std::optional<tcp::socket>& upstream) {
  ParkedRelay parked{phase,
                     job.port,
                     job.owner.uid,
                     job.owner.account,
                     job.target,
                     deadline,
                     release_fd(job.listener),
                     client ? release_fd(*client) : OwnedFd(),
                     upstream ? release_fd(*upstream) : OwnedFd()};
  job.parking->deliver(std::move(parked));
}

// From a client that is in: connects it to the target (unless `upstream` is already), copies both
// ways, and says when it is over.
asio::awaitable<void> serve_client(RelayJob job, std::optional<tcp::socket> client,
                                   std::optional<tcp::socket> upstream,
                                   OwnConnections::Entry own_mark) {
  // The mark goes before the registry it is in: locals go in reverse order, parameters after.
  const std::shared_ptr<OwnConnections> own = job.own;
  OwnConnections::Entry mark = std::move(own_mark);
  std::error_code ec;
  if (!upstream) {
    if (parking_requested(job)) {
      park(job, RelayPhase::connecting, {}, client, upstream);
      co_return;
    }
    // Nothing is read from the client until the target answers: what it sends meanwhile waits in
    // the system's receive buffer.
    upstream.emplace(co_await asio::this_coro::executor);
    if (auto failure = co_await connect_target(job.target, job.lookups, job.owner.account, *own,
                                               *upstream, mark)) {
      // The host is the peer's text: escaped, so that it cannot forge lines or drive a terminal.
      if (may_say(job))
        console::out_line(console::lines::failed_to_reach(
            console::escape_unprintable(target_text(job.target)), failure->text()));
      client->close(ec);
      co_return;
    }
  }
  if (parking_requested(job)) {
    park(job, RelayPhase::copying, {}, client, upstream);
    co_return;
  }

  CopyOutcome copied = co_await copy_bidirectional(*client, *upstream, job.parking.get());
  if (copied.parked) {
    park(job, RelayPhase::copying, {}, client, upstream);
    co_return;
  }
  if (copied.failure) {
    if (may_say(job))
      console::out_line(console::lines::proxy_ended_with_error(job.port, copied.failure->text()));
  }
  if (may_say(job)) console::out_line(console::lines::client_disconnected(job.port));
  upstream->close(ec);
  client->close(ec);
}

}  // namespace

asio::awaitable<void> proxy_once(RelayJob job) {
  const auto until = asio::steady_timer::clock_type::now() + job.accept_deadline;
  auto accepted = co_await accept_owner_client(job, until);
  std::error_code ec;
  if (accepted && accepted->parked) {
    std::optional<tcp::socket> none;
    park(job, RelayPhase::waiting, until, none, none);
    co_return;
  }
  // One client per relay: from here on the port refuses, and stays the relay's until it ends.
  if (!accepted || !accepted->client) {
    job.listener.close(ec);
  } else {
    hold_port(job.listener);
  }
  if (!accepted) {
    if (may_say(job)) {
      console::out_line(console::lines::proxy_ended_with_error(job.port, accepted.error().text()));
    }
    co_return;
  }
  if (!accepted->client) co_return;
  if (may_say(job)) console::out_line(console::lines::client_connected(job.port));
  co_await serve_client(std::move(job), std::move(accepted->client), std::nullopt,
                        OwnConnections::Entry());
}

asio::awaitable<void> resume_relay(RelayJob job, std::optional<tcp::socket> client,
                                   std::optional<tcp::socket> upstream,
                                   OwnConnections::Entry own_mark) {
  if (!client) {
    co_await proxy_once(std::move(job));
    co_return;
  }
  co_await serve_client(std::move(job), std::move(client), std::move(upstream),
                        std::move(own_mark));
}

}  // namespace orvane
