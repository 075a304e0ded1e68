// RequestBody: the body of the request a control connection is serving, framed by its head
// (none, content-length or chunked), read from the connection's InputBuffer.
//
// The router reads a body it needs with read_to_end, which passes the decoded bytes on piece by
// piece as they arrive, so nothing of the body has to be held. A body nobody reads gets one
// attempt, without waiting, to reach its end (finish_unread); the connection closes after the
// response when that fails. Used by one connection task only.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string_view>

#include "http/chunked_decoder.hpp"
#include "http/request_head.hpp"

namespace orvane {

class InputBuffer;

// Takes the decoded bytes of a body, in order.
class BodyConsumer {
 public:
  virtual void consume(std::string_view piece) = 0;

 protected:
  ~BodyConsumer() = default;
};

class RequestBody {
 public:
  // `socket` carries the interim "100 Continue" answer.
  RequestBody(InputBuffer& input, asio::ip::tcp::socket& socket) : input_(input), socket_(socket) {}

  // Begins the body of a new request whose head has just been consumed from the input.
  void start(const http::RequestHead& head);

  // Read to its end (or empty): the input now holds only bytes of later requests.
  bool complete() const { return state_ == State::none || state_ == State::complete; }
  // Given up: malformed framing, or the stream ended or failed inside it.
  bool failed() const { return state_ == State::failed; }

  // Passes every byte of the body to `consumer`; false when the body cannot be read to its end
  // (broken chunked framing, the stream ended or failed inside it, or the interim answer could not
  // be written). Why it failed is not kept: the connection reports every such failure with one
  // fixed text. The first call sends the interim answer when the request asked for one.
  asio::awaitable<bool> read_to_end(BodyConsumer& consumer);

  // The one attempt, without waiting, to reach the end of a body the router left unread: what is
  // buffered or one read, and at most two chunk ends.
  void finish_unread();

 private:
  enum class State { none, pending, complete, failed };

  // Consumes body bytes already buffered, passing them to `consumer` when given. Stops after
  // `max_chunk_ends` chunk ends of a chunked body.
  void take_buffered(BodyConsumer* consumer, int max_chunk_ends);

  InputBuffer& input_;
  asio::ip::tcp::socket& socket_;
  State state_ = State::none;
  http::BodyFraming framing_ = http::BodyFraming::none;
  std::uint64_t length_left_ = 0;
  http::ChunkedDecoder chunked_;
  bool expects_continue_ = false;
};

}  // namespace orvane
