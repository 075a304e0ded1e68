#include "relay/target_connect.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "asio_compat.hpp"
#include "net/listener.hpp"
#include "relay/host_lookup.hpp"
#include "relay/relay_target.hpp"

namespace orvane {

using asio::ip::tcp;

namespace {

// A cancellation is kept by the state, so one that comes between two steps (when no operation is
// there to take it) still stops the next.
bool given_up(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

Error aborted() { return Error::from(asio::error::operation_aborted); }

}  // namespace

asio::awaitable<std::optional<Error>> connect_in_order(std::span<const tcp::endpoint> addresses,
                                                       tcp::socket& connected, OwnConnections* own,
                                                       OwnConnections::Entry* mark,
                                                       asio::cancellation_slot give_up) {
  if (addresses.empty()) co_return Error::fixed("could not resolve to any address");
  auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state stop(give_up);
  std::optional<Error> last_failure;
  for (const tcp::endpoint& address : addresses) {
    if (given_up(stop)) {
      last_failure = aborted();
      break;
    }
    OwnedFd fd(
        ::socket(address.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last_failure = Error::system(errno).in_context("socket");
      continue;
    }
    if (own && mark) {
      struct stat status {};
      if (::fstat(fd.get(), &status) != 0) {
        last_failure = Error::system(errno).in_context("fstat");
        continue;
      }
      *mark = own->add(status.st_ino);
    }
    auto adopted = adopt_connection(executor, std::move(fd), address.protocol());
    if (!adopted) {
      last_failure = std::move(adopted.error());
      continue;
    }
    tcp::socket& attempt = *adopted;
    // Asio's connect is the non-blocking connect, the wait for writability and the SO_ERROR read.
    auto [connect_ec] = co_await attempt.async_connect(
        address,
        asio::bind_cancellation_slot(stop.slot(), asio_compat::as_tuple(asio::use_awaitable)));
    if (!connect_ec) {
      connected = std::move(attempt);
      co_return std::nullopt;
    }
    last_failure = Error::from(connect_ec);
  }
  if (given_up(stop)) last_failure = aborted();
  if (mark) mark->reset();
  co_return last_failure;
}

asio::awaitable<std::optional<Error>> connect_target(const RelayTarget& target,
                                                     BlockingPool& lookups, uid_t account,
                                                     OwnConnections& own, tcp::socket& connected,
                                                     OwnConnections::Entry& mark,
                                                     asio::cancellation_slot give_up) {
  if (auto numeric = numeric_target_address(target.host, target.port)) {
    co_return co_await connect_in_order(std::span(&*numeric, 1), connected, &own, &mark, give_up);
  }
  const asio::cancellation_state stop(give_up);
  LookupResult found =
      co_await async_lookup_host(lookups, account, target.host, target.port,
                                 asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
  if (given_up(stop)) co_return aborted();
  if (!found) co_return found.error();
  co_return co_await connect_in_order(*found, connected, &own, &mark, stop.slot());
}

}  // namespace orvane
