#include "relay/stream_copy.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <variant>

#include "asio_compat.hpp"
#include "orvane_helper/exception_error.hpp"
#include "orvane_helper/owned_fd.hpp"
#include "relay/relay_registry.hpp"

namespace orvane {
namespace {

using asio::ip::tcp;

// A direction that keeps finding full buffers ready copies this many, then lets the other
// direction and other tasks on the worker have their turn.
constexpr int kBuffersPerTurn = 16;

bool stopped(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// A pipe that carries a direction's bytes from socket to socket inside the kernel (splice), so
// they are not copied into this process and out again. Opened the first time a direction finds
// its sender keeping the buffer full; a direction that only ever carries short messages never
// pays for it (two descriptors, four more system calls).
class SplicePipe {
 public:
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_end = OwnedFd(ends[0]);
    write_end = OwnedFd(ends[1]);
    return true;
  }

  OwnedFd read_end;
  OwnedFd write_end;
};

// How a direction ended without failing.
enum class DirectionEnd { finished, parked };

// One direction. The result is its error, or how it ended: finished (its end of stream passed on,
// or abandoned because the other direction failed: the caller reports only the first error), or
// parked.
//
// Parking (a request of `parking`, which also cancels the waits on both sockets) stops the
// direction where it holds nothing: a read that was waiting is given up (a cancelled read has
// taken no byte), bytes already read are first written out, the writes' own waits started again
// should the request have cancelled them.
//
// While the sender keeps the buffer full, the direction reads and writes with plain non-blocking
// calls and never meets the reactor. Once a read comes back short (the sender's data is drained)
// or a write cannot take everything, it hands the next read or the rest of the write to Asio,
// which tries it at once and otherwise leaves it with the reactor until the socket is ready:
// one system call fewer per message than waiting for readiness and then calling again.
//
// Those full-buffer reads move through a pipe with splice instead of through the buffer: the
// same two system calls per 8192 bytes, without the two copies through the process.
// Each splice takes at most kCopyBufferSize bytes and the pipe is emptied before the
// next one, so the pipe holds no more than the buffer would. Where splice is refused, the direction
// keeps to the buffer. Waits still read into the buffer through Asio: its reactor knows the socket
// is drained and waits without re-arming epoll, which a wait for readiness alone would cost.
using DirectionResult = std::variant<DirectionEnd, Error>;

asio::awaitable<DirectionResult> copy_one_way(tcp::socket& from, tcp::socket& to,
                                              const RegisteredRelay* parking) {
  // A cancelled direction finds out from its cancelled operation; no exception is wanted.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const int in = from.native_handle();
  const int out = to.native_handle();
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  SplicePipe pipe;
  bool splice_refused = false;
  bool sender_drained = true;
  int turn = 0;
  auto parking_requested = [parking] { return parking != nullptr && parking->park_requested(); };

  for (;;) {
    // The stop may have come while this direction was busy rather than waiting; an operation
    // started after it would never be cancelled. (Both directions and the stop run one at a time.)
    if (stopped(cancellation)) co_return DirectionEnd::finished;
    if (parking_requested()) co_return DirectionEnd::parked;

    std::size_t held = 0;
    bool in_pipe = false;
    if (sender_drained) {
      turn = 0;
      auto [ec, got] = co_await from.async_receive(asio::buffer(buffer.get(), kCopyBufferSize),
                                                   asio_compat::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) {
        if (stopped(cancellation)) co_return DirectionEnd::finished;
        if (parking_requested()) co_return DirectionEnd::parked;
        continue;  // (cancelled by nobody else: read again)
      }
      if (ec && ec != asio::error::eof) co_return Error::from(ec);
      held = got;
    } else if (!splice_refused && (pipe.read_end.valid() || pipe.open())) {
      ssize_t got = ::splice(in, nullptr, pipe.write_end.get(), nullptr, kCopyBufferSize,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          sender_drained = true;
          continue;
        }
        // Nothing was taken: the buffer carries on where splice cannot.
        if (errno == EINVAL || errno == ENOSYS) {
          splice_refused = true;
          continue;
        }
        co_return Error::system(errno);
      }
      held = static_cast<std::size_t>(got);
      in_pipe = true;
    } else {
      splice_refused = true;  // (no pipe to be had: descriptors may have run out)
      ssize_t got = ::recv(in, buffer.get(), kCopyBufferSize, 0);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          sender_drained = true;
          continue;
        }
        co_return Error::system(errno);
      }
      held = static_cast<std::size_t>(got);
    }

    if (held == 0) {
      // Every byte read has been written by now: pass the end of stream on.
      if (::shutdown(out, SHUT_WR) != 0 && errno != ENOTCONN) co_return Error::system(errno);
      co_return DirectionEnd::finished;
    }
    sender_drained = held < kCopyBufferSize;

    for (std::size_t sent = 0; sent < held;) {
      ssize_t put = in_pipe ? ::splice(pipe.read_end.get(), nullptr, out, nullptr, held - sent,
                                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                            : ::send(out, buffer.get() + sent, held - sent, MSG_NOSIGNAL);
      if (put > 0) {
        sent += static_cast<std::size_t>(put);
        continue;
      }
      if (put == 0) co_return Error::fixed("write zero byte into writer");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::system(errno);
      if (stopped(cancellation)) co_return DirectionEnd::finished;
      // A write cancelled by a request to park has written nothing: it is started again.
      if (in_pipe) {
        auto [ec] = co_await to.async_wait(tcp::socket::wait_write,
                                           asio_compat::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted && !stopped(cancellation)) continue;
        if (ec == asio::error::operation_aborted) co_return DirectionEnd::finished;
        if (ec) co_return Error::from(ec);
        continue;
      }
      auto [ec, put_later] = co_await to.async_send(asio::buffer(buffer.get() + sent, held - sent),
                                                    asio_compat::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted && !stopped(cancellation)) continue;
      if (ec == asio::error::operation_aborted) co_return DirectionEnd::finished;
      if (ec) co_return Error::from(ec);
      if (put_later == 0) co_return Error::fixed("write zero byte into writer");
      sent += put_later;
    }

    if (!sender_drained && ++turn == kBuffersPerTurn) {
      turn = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

// The first failure of either direction stops the other at once; a direction that merely
// finished lets the other go on.
struct StopOtherOnFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown,
                                       const DirectionResult& result) const {
    return thrown || std::holds_alternative<Error>(result) ? asio::cancellation_type::terminal
                                                           : asio::cancellation_type::none;
  }
};

}  // namespace

asio::awaitable<CopyOutcome> copy_bidirectional(tcp::socket& client, tcp::socket& target,
                                                RegisteredRelay* parking) {
  auto executor = co_await asio::this_coro::executor;
  // While both directions run, a request to park cancels their waits on both sockets (no
  // suspension follows them, so the scope may end with the function).
  InterruptScope interrupt(parking, [&client, &target] {
    std::error_code ignored;
    client.cancel(ignored);
    target.cancel(ignored);
  });
  auto [order, thrown_up, result_up, thrown_down, result_down] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, copy_one_way(client, target, parking), asio_compat::deferred),
          asio::co_spawn(executor, copy_one_way(target, client, parking), asio_compat::deferred))
          .async_wait(StopOtherOnFailure{}, asio::use_awaitable);

  // Report the failure that came first; the other direction's outcome is a consequence of it.
  for (std::size_t index : order) {
    const auto& thrown = index == 0 ? thrown_up : thrown_down;
    auto& result = index == 0 ? result_up : result_down;
    if (thrown) co_return CopyOutcome{error_from_exception(thrown), false};
    if (auto* failure = std::get_if<Error>(&result))
      co_return CopyOutcome{std::move(*failure), false};
  }
  const bool parked = std::get<DirectionEnd>(result_up) == DirectionEnd::parked ||
                      std::get<DirectionEnd>(result_down) == DirectionEnd::parked;
  co_return CopyOutcome{std::nullopt, parked};
}

}  // namespace orvane
