#include "server/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "asio_compat.hpp"
#include "console/lines.hpp"
#include "http/http_date.hpp"
#include "http/request_head.hpp"
#include "http/response.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/spawn_task.hpp"
#include "server/connection_errors.hpp"
#include "server/input_buffer.hpp"
#include "server/request_body.hpp"
#include "server/router.hpp"

namespace orvane {
namespace {

using asio::ip::tcp;
using namespace connection_errors;
constexpr auto use_tuple = asio_compat::as_tuple(asio::use_awaitable);

// A connection serving pipelined requests from its buffer gives way to other tasks this often.
constexpr int kPassesBeforeYield = 16;
// Reads that look past line ends for the end of input of a peer that abandoned a relay request.
constexpr int kAbandonChecks = 4;

// The head is parsed synchronously and its facts copied out (RequestFacts) before anything is
// awaited, so one parse area per thread serves every connection and no connection carries 100
// field slots while it idles: at a co_await another connection of this thread may parse over it.
thread_local http::RequestHead parse_area;

// What a connection needs of a request once its head is parsed.
struct RequestFacts {
  int minor_version;
  bool is_head;
  Route route;
  bool keep_alive;
  std::size_t head_length;
};

// Answer heads are composed here and sent before the connection next waits (send_answer), so one
// area per thread serves every connection: none keeps room for a head while it idles.
thread_local char head_area[http::kMaxResponseHead];

// Serves HTTP/1.1 on one stream: one request at a time, pipelined bytes kept for the next one.
class Connection {
 public:
  Connection(tcp::socket socket, RelayService& relays, UserShares& shares,
             Result<Requester> requester)
      : socket_(std::move(socket)),
        relays_(relays),
        shares_(shares),
        requester_(std::move(requester)),
        input_(socket_, HeadCharge{&shares, account_of(requester_)}),
        body_(input_, socket_) {}

  asio::awaitable<void> run();

 private:
  // Reads until a whole head is buffered and parses it, and readies the body's reader for it. Its
  // facts; nullopt when the connection has ended (closed, answered with an automatic error, or
  // reported).
  asio::awaitable<std::optional<RequestFacts>> read_head();
  asio::awaitable<void> reject(http::HeadError error);
  // Writes head and body; false when the write failed. `head` may be in head_area.
  asio::awaitable<bool> send_answer(std::string_view head, std::string_view body);
  void close_stream(bool shut_down_first);
  void report(std::string_view description);

  tcp::socket socket_;
  RelayService& relays_;
  UserShares& shares_;
  Result<Requester> requester_;
  InputBuffer input_;
  RequestBody body_;
  int last_minor_version_ = 1;  // of the last request read; shapes automatic error answers
  int passes_without_wait_ = 0;
};

void Connection::close_stream(bool shut_down_first) {
  std::error_code ignored;
  // A peer that is already gone makes the shutdown fail with "not connected": nothing to do.
  if (shut_down_first) socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

void Connection::report(std::string_view description) {
  if (!shares_.allow_line(account_of(requester_))) return;
  console::err_line(console::lines::error_serving_connection(description));
}

// Nearly every answer fits the socket's send buffer, so it goes out in one sendmsg that does not
// wait, straight from where it was composed, before anything else can run on this thread; only
// the part the socket could not take is copied and waited for.
asio::awaitable<bool> Connection::send_answer(std::string_view head, std::string_view body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    sent = 0;
  }
  const auto done = static_cast<std::size_t>(sent);
  if (done == head.size() + body.size()) co_return true;
  std::string rest;
  if (done < head.size()) {
    rest.reserve(head.size() - done + body.size());
    rest.append(head.substr(done));
    rest.append(body);
  } else {
    rest.assign(body.substr(done - head.size()));
  }
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(rest), use_tuple);
  co_return !ec;
}

asio::awaitable<void> Connection::reject(http::HeadError error) {
  int status = http::head_error_status(error);
  if (status != 0) {
    std::size_t length =
        http::compose_error_head(static_cast<std::uint16_t>(status), last_minor_version_,
                                 http::current_http_date(), head_area);
    if (!co_await send_answer({head_area, length}, {})) {
      close_stream(false);
      report(kWriteFailed);
      co_return;
    }
  }
  close_stream(status != 0);
  report(http::head_error_description(error));
}

asio::awaitable<std::optional<RequestFacts>> Connection::read_head() {
  // Empty lines in front of a request line are consumed as they come, so that they are never
  // parsed twice; they still count toward the head's size limit.
  std::size_t skipped = 0;
  for (;;) {
    skipped += input_.skip_empty_lines();
    const std::size_t limit =
        skipped < http::kMaxHeadBuffered ? http::kMaxHeadBuffered - skipped : 0;
    http::ParseResult parsed =
        limit == 0 ? http::ParseResult{http::ParseStatus::error, http::HeadError::head_too_large}
                   : http::parse_request_head(input_.data(), input_.size(), parse_area, limit);
    if (parsed.status == http::ParseStatus::complete) {
      // Copied out now, while nothing else of this thread can have parsed over the area.
      const http::RequestHead& request = parse_area;
      // Conflicting framing closes the connection after the answer: whoever sent both may be
      // framing a request that another reader would see differently.
      RequestFacts facts{request.minor_version, request.method == "HEAD",
                         route_request(request.method, request.target),
                         request.keep_alive && !request.framing_conflict, parsed.head_length};
      body_.start(request);
      co_return facts;
    }
    if (parsed.status == http::ParseStatus::error) {
      co_await reject(parsed.error);
      co_return std::nullopt;
    }

    // The parser starts over on every call, so a head trickling in byte by byte would cost
    // quadratic time: parse again only once a line has ended or the limit is reached.
    InputBuffer::Filled filled;
    do {
      // The read is awaited here rather than through fill(): an idle connection waits in it, and
      // one coroutine frame fewer is memory every idle connection keeps.
      std::optional<asio::mutable_buffer> room = input_.space();
      if (!room) {
        filled = InputBuffer::Filled{InputBuffer::Outcome::over_budget};
        break;
      }
      auto [ec, n] = co_await socket_.async_read_some(*room, use_tuple);
      filled = input_.record(ec, n);
      passes_without_wait_ = 0;
      if (filled.outcome != InputBuffer::Outcome::data) break;
    } while (filled.bytes > 0 &&
             std::memchr(input_.newest(filled.bytes).data(), '\n', filled.bytes) == nullptr &&
             input_.size() < limit);
    if (filled.outcome == InputBuffer::Outcome::data) continue;
    if (filled.outcome == InputBuffer::Outcome::over_budget) {
      co_await reject(http::HeadError::head_too_large);
      co_return std::nullopt;
    }
    const bool between_requests = input_.only_line_ends();
    const bool closed = filled.outcome == InputBuffer::Outcome::end_of_input;
    close_stream(closed);
    if (!between_requests) report(closed ? kClosedEarly : kReadFailed);
    co_return std::nullopt;
  }
}

asio::awaitable<void> Connection::run() {
  for (;;) {
    auto facts = co_await read_head();
    if (!facts) co_return;
    const int minor_version = facts->minor_version;
    const bool is_head = facts->is_head;
    const Route route = facts->route;
    bool keep_alive = facts->keep_alive;
    last_minor_version_ = minor_version;
    input_.consume(facts->head_length);

    http::Response response;
    std::optional<PendingRelay> relay;
    if (route == Route::relay_request) {
      auto result = co_await handle_relay_request(body_, requester_, relays_, shares_);
      if (!result) {
        // The body could not be read to its end, whatever the cause: the one fixed report.
        close_stream(false);
        report(kServiceFailed);
        co_return;
      }
      RelayAnswer& answer = result.value();
      response = std::move(answer.response);
      if (answer.relay) relay.emplace(std::move(*answer.relay));
    } else {
      response = handle_request(route);
    }

    http::HeadLayout layout;
    layout.minor_version = minor_version;
    if (minor_version == 1 && !keep_alive) layout.connection = http::ConnectionField::close;
    if (minor_version == 0 && keep_alive) layout.connection = http::ConnectionField::keep_alive;
    layout.omit_content_length = is_head;
    std::size_t head_length =
        http::compose_response_head(response, layout, http::current_http_date(), head_area);
    if (head_length == 0) {
      // An answer too large for the head area: the router's fault, reported as the service's.
      close_stream(false);
      report(kServiceFailed);
      co_return;
    }

    // A body the router left unread gets one attempt to reach its end; failing that, the
    // connection closes after this response (whose head is already composed).
    body_.finish_unread();
    if (!body_.complete()) keep_alive = false;

    // Until the response is written, end of input abandons the request, and with it any relay
    // set up for it. Only a relay request is checked: its handling waited (for its body, a
    // lookup, a connect), so its peer may well have gone meanwhile, and a relay must never be left
    // for a peer that has. Any other answer is written at once, and a peer whose end of input came
    // with its request finds out from the next read, as between requests; checking first would
    // cost every request one more system call.
    //
    // Line ends after the body (some clients add one) are what a peer may send between requests:
    // they do not make the request less abandoned, so the check reads past them, a few reads at
    // most.
    if (route == Route::relay_request && !body_.failed() && input_.only_line_ends()) {
      std::optional<InputBuffer::Outcome> ended;
      if (input_.peer_closed()) ended = InputBuffer::Outcome::end_of_input;
      for (int reads = 0; !ended && reads < kAbandonChecks; ++reads) {
        auto filled = input_.fill_now();
        if (filled.outcome == InputBuffer::Outcome::end_of_input ||
            filled.outcome == InputBuffer::Outcome::failed) {
          ended = filled.outcome;
        } else if (filled.outcome != InputBuffer::Outcome::data || !input_.only_line_ends()) {
          break;  // nothing more yet, or the next request
        }
      }
      if (ended) {
        relay.reset();  // its port is free before anyone can see this connection end
        close_stream(false);
        report(*ended == InputBuffer::Outcome::end_of_input ? kClosedEarly : kReadFailed);
        co_return;
      }
    }

    // Nothing between composing the head and here waits, so head_area still holds it.
    const std::string_view body = is_head ? std::string_view{} : std::string_view{response.body};
    if (!co_await send_answer({head_area, head_length}, body)) {
      relay.reset();
      close_stream(false);
      report(kWriteFailed);
      co_return;
    }
    if (relay) std::move(*relay).launch();
    if (!keep_alive) {
      close_stream(true);
      co_return;
    }

    if (++passes_without_wait_ >= kPassesBeforeYield) {
      passes_without_wait_ = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

asio::awaitable<void> connection_task(tcp::socket socket, RelayService& relays, UserShares& shares,
                                      Result<Requester> requester) {
  Connection connection(std::move(socket), relays, shares, std::move(requester));
  co_await connection.run();
}

}  // namespace

void start_connection(tcp::socket socket, RelayService& relays, UserShares& shares,
                      Result<Requester> requester, ShareHold held, ActivityCount::Token token) {
  // The task runs on the worker context the socket was accepted into (one thread: see
  // orvane_helper/runtime.hpp). It is made on that thread too: its frame then comes from the
  // worker's allocator arena, not the accepting thread's, where it would sit between the
  // long-lived socket states and keep the memory of a burst from going back to the system.
  auto executor = socket.get_executor();
  asio::post(executor,
             [socket = std::move(socket), &relays, &shares, requester = std::move(requester),
              held = std::move(held), token = std::move(token)]() mutable {
               auto task_executor = socket.get_executor();
               spawn_task(task_executor, TaskName{TaskKind::connection},
                          connection_task(std::move(socket), relays, shares, std::move(requester)),
                          std::move(held), std::move(token));
             });
}

}  // namespace orvane
