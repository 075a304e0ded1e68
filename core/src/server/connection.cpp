#include "server/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "http/chunked_decoder.hpp"
#include "http/http_date.hpp"
#include "http/request_head.hpp"
#include "http/response.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/runtime.hpp"
#include "server/router.hpp"

namespace orvane {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kInitialBuffer = 8192;
// A connection serving pipelined requests from its buffer gives way to other tasks this often.
constexpr int kPassesBeforeYield = 16;

constexpr std::string_view kClosedEarly = "connection closed before message completed";
constexpr std::string_view kReadFailed = "connection error";
constexpr std::string_view kWriteFailed = "error writing a body to connection";
constexpr std::string_view kServiceFailed = "error from user's Service";

// The head is parsed synchronously and its facts copied out, so one parse area per thread serves
// every connection and no connection carries 100 field slots while it idles.
thread_local http::RequestHead parse_area;

enum class BodyState { none, pending, complete, failed };

// Serves HTTP/1.1 on one stream: one request at a time, pipelined bytes kept for the next one.
class Connection final : public BodyReader {
 public:
  Connection(tcp::socket socket, Runtime& runtime)
      : socket_(std::move(socket)),
        runtime_(runtime),
        buffer_(new char[kInitialBuffer]),
        capacity_(kInitialBuffer) {}

  asio::awaitable<void> run();
  asio::awaitable<std::optional<Error>> read_to_end(std::string& out) override;

 private:
  std::size_t buffered() const { return end_ - begin_; }
  const char* data() const { return buffer_.get() + begin_; }
  bool only_empty_lines_buffered() const;
  void make_room();
  // Waits for bytes from the peer; 0 means end of input, -1 a read error.
  asio::awaitable<long> fill();
  // One read that does not wait: >0 bytes, 0 end of input, -1 nothing yet, -2 a read error.
  long fill_now();

  // Consumes body bytes already buffered; `max_chunks` bounds how many chunks of a chunked body
  // this may pass. Appends the data to `out` when given.
  void take_body(std::string* out, int max_chunks);
  // The one attempt, without waiting, to reach the end of a body the handler left unread.
  void finish_unread_body();

  asio::awaitable<void> reject(http::HeadError error);
  void close_stream(bool shut_down_first);
  void report(std::string_view description);

  tcp::socket socket_;
  Runtime& runtime_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  int last_minor_version_ = 1;  // of the last request read; shapes automatic error answers

  // The request in progress.
  BodyState body_ = BodyState::none;
  http::BodyFraming framing_ = http::BodyFraming::none;
  std::uint64_t body_left_ = 0;
  http::ChunkedDecoder chunked_;
  bool expects_continue_ = false;
  bool peer_closed_ = false;
};

bool Connection::only_empty_lines_buffered() const {
  return std::all_of(data(), data() + buffered(), [](char c) { return c == '\r' || c == '\n'; });
}

void Connection::make_room() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // A large head grew the buffer; an idle connection must not keep up to 408 KiB for it, or a
    // peer could hold that much per connection just by sending one large head each.
    if (capacity_ > kInitialBuffer) {
      buffer_.reset(new char[kInitialBuffer]);
      capacity_ = kInitialBuffer;
    }
  } else if (end_ == capacity_ && begin_ > 0) {
    std::memmove(buffer_.get(), data(), buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_ && capacity_ < http::kMaxHeadBuffered) {
    std::size_t grown = std::min(capacity_ * 2, http::kMaxHeadBuffered);
    std::unique_ptr<char[]> larger(new char[grown]);
    std::memcpy(larger.get(), buffer_.get(), end_);
    buffer_ = std::move(larger);
    capacity_ = grown;
  }
}

asio::awaitable<long> Connection::fill() {
  make_room();
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(buffer_.get() + end_, capacity_ - end_), use_tuple);
  if (ec == asio::error::eof) {
    peer_closed_ = true;
    co_return 0;
  }
  if (ec) co_return -1;
  end_ += n;
  co_return static_cast<long>(n);
}

long Connection::fill_now() {
  make_room();
  for (;;) {
    ssize_t n =
        ::recv(socket_.native_handle(), buffer_.get() + end_, capacity_ - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return n;
    }
    if (n == 0) {
      peer_closed_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

void Connection::take_body(std::string* out, int max_chunks) {
  if (framing_ == http::BodyFraming::content_length) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, buffered()));
    if (out) out->append(data(), take);
    begin_ += take;
    body_left_ -= take;
    if (body_left_ == 0) body_ = BodyState::complete;
    return;
  }
  int chunks = 0;
  while (body_ == BodyState::pending && buffered() > 0) {
    auto step = chunked_.decode({data(), buffered()});
    begin_ += step.consumed;
    switch (step.status) {
      case http::ChunkedDecoder::Status::data:
        if (out) out->append(step.data);
        break;
      case http::ChunkedDecoder::Status::chunk_end:
        if (++chunks >= max_chunks) return;
        break;
      case http::ChunkedDecoder::Status::done:
        body_ = BodyState::complete;
        return;
      case http::ChunkedDecoder::Status::error:
        body_ = BodyState::failed;
        return;
      case http::ChunkedDecoder::Status::need_more:
        return;
    }
  }
}

void Connection::finish_unread_body() {
  // The piece read ahead while the handler ran, and one more; never a wait.
  if (buffered() == 0) {
    long n = fill_now();
    if (n == 0 || n == -2) {
      body_ = BodyState::failed;
      return;
    }
  }
  take_body(nullptr, 2);
}

asio::awaitable<std::optional<Error>> Connection::read_to_end(std::string& out) {
  if (body_ == BodyState::none) co_return std::nullopt;
  if (expects_continue_) {
    expects_continue_ = false;
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(http::kContinueResponse), use_tuple);
    if (ec) co_return Error::fixed(kWriteFailed);
  }
  for (;;) {
    take_body(&out, 1 << 30);
    if (body_ == BodyState::complete) co_return std::nullopt;
    if (body_ == BodyState::failed) co_return Error::fixed("invalid chunked body");
    long n = co_await fill();
    if (n <= 0) {
      body_ = BodyState::failed;
      co_return Error::fixed(n == 0 ? kClosedEarly : kReadFailed);
    }
  }
}

void Connection::close_stream(bool shut_down_first) {
  std::error_code ignored;
  // A peer that is already gone makes the shutdown fail with "not connected": nothing to do.
  if (shut_down_first) socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

void Connection::report(std::string_view description) {
  std::string line = "Error serving connection: ";
  line += description;
  console::err_line(line);
}

asio::awaitable<void> Connection::reject(http::HeadError error) {
  int status = http::head_error_status(error);
  if (status != 0) {
    char head[http::kMaxResponseHead];
    std::size_t length = http::compose_error_head(
        static_cast<std::uint16_t>(status), last_minor_version_, http::current_http_date(), head);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(head, length), use_tuple);
    if (ec) {
      close_stream(false);
      report(kWriteFailed);
      co_return;
    }
  }
  close_stream(status != 0);
  report(http::head_error_description(error));
}

asio::awaitable<void> Connection::run() {
  char head[http::kMaxResponseHead];
  int passes_without_wait = 0;

  for (;;) {
    // Read a request head.
    http::ParseResult parsed;
    for (;;) {
      parsed = http::parse_request_head(data(), buffered(), parse_area);
      if (parsed.status != http::ParseStatus::incomplete) break;
      // The parser starts over on every call, so a head trickling in byte by byte would cost
      // quadratic time: parse again only once a line has ended or the buffer is full.
      long n;
      do {
        n = co_await fill();
        passes_without_wait = 0;
        if (n <= 0) break;
      } while (std::memchr(buffer_.get() + end_ - n, '\n', static_cast<std::size_t>(n)) ==
                   nullptr &&
               buffered() < http::kMaxHeadBuffered);
      if (n > 0) continue;
      bool between_requests = only_empty_lines_buffered();
      close_stream(n == 0);
      if (!between_requests) report(n == 0 ? kClosedEarly : kReadFailed);
      co_return;
    }
    if (parsed.status == http::ParseStatus::error) {
      co_await reject(parsed.error);
      co_return;
    }

    const http::RequestHead& request = parse_area;
    std::string_view method = request.method;
    std::string_view target = request.target;
    const int minor_version = request.minor_version;
    bool keep_alive = request.keep_alive;
    const bool is_head = method == "HEAD";
    last_minor_version_ = minor_version;
    framing_ = request.framing;
    body_left_ = request.content_length;
    chunked_ = http::ChunkedDecoder();
    const bool has_body = framing_ == http::BodyFraming::chunked ||
                          (framing_ == http::BodyFraming::content_length && body_left_ > 0);
    body_ = has_body ? BodyState::pending : BodyState::none;
    expects_continue_ = has_body && minor_version == 1 && request.expect_continue;
    begin_ += parsed.head_length;

    // Answer it. Every route but the relay request answers without touching the body.
    std::optional<http::Response> response = answer_directly(method, target);
    if (!response) {
      HandleResult result = co_await handle_request(Request{method, target, *this}, runtime_);
      if (std::holds_alternative<Error>(result)) {
        close_stream(false);
        report(kServiceFailed);
        co_return;
      }
      response = std::move(std::get<http::Response>(result));
    }

    http::HeadLayout layout;
    layout.minor_version = minor_version;
    if (minor_version == 1 && !keep_alive) layout.connection = http::ConnectionField::close;
    if (minor_version == 0 && keep_alive) layout.connection = http::ConnectionField::keep_alive;
    layout.omit_content_length = is_head;
    std::size_t head_length =
        http::compose_response_head(*response, layout, http::current_http_date(), head);

    // A body the handler left unread gets one attempt to reach its end; failing that, the
    // connection closes after this response (whose head is already composed).
    if (body_ == BodyState::pending) finish_unread_body();
    if (body_ != BodyState::none && body_ != BodyState::complete) keep_alive = false;

    // Until the response is written, end of input abandons the request.
    if (body_ != BodyState::failed && buffered() == 0 && !peer_closed_) {
      long n = fill_now();
      if (n == 0 || n == -2) {
        close_stream(false);
        report(n == 0 ? kClosedEarly : kReadFailed);
        co_return;
      }
    }

    std::array<asio::const_buffer, 2> parts = {
        asio::buffer(head, head_length),
        asio::buffer(response->body.data(), is_head ? 0 : response->body.size())};
    auto [ec, written] = co_await asio::async_write(socket_, parts, use_tuple);
    if (ec) {
      close_stream(false);
      report(kWriteFailed);
      co_return;
    }
    if (!keep_alive) {
      close_stream(true);
      co_return;
    }

    if (++passes_without_wait >= kPassesBeforeYield) {
      passes_without_wait = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

asio::awaitable<void> connection_task(tcp::socket socket, Runtime& runtime) {
  Connection connection(std::move(socket), runtime);
  co_await connection.run();
}

}  // namespace

void start_connection(tcp::socket socket, Runtime& runtime) {
  // The task runs on the worker context the socket was accepted into. That context has one thread
  // and the task never has two operations pending at once, so it needs no strand of its own.
  auto executor = socket.get_executor();
  asio::co_spawn(executor, connection_task(std::move(socket), runtime), asio::detached);
}

}  // namespace orvane
