/*
 * start sets the framing and state from the head, and the body then moves from pending to complete
 * or failed. Both ways of reading it go through take_buffered, which uses up what the input
 * already holds and never waits. read_to_end alternates it with awaited reads, while finish_unread
 * runs it once without a consumer. Bytes past the body's end stay in the input for the next
 * request.
 */
#include "server/request_body.hpp"

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <limits>

#include "asio_compat.hpp"
#include "http/response.hpp"
#include "server/input_buffer.hpp"

namespace orvane {
namespace {

constexpr auto use_tuple = asio_compat::as_tuple(asio::use_awaitable);
// Reading a body to its end passes any number of chunks in one go.
constexpr int kAnyNumberOfChunkEnds = std::numeric_limits<int>::max();

}  // namespace

void RequestBody::start(const http::RequestHead& head) {
  framing_ = head.framing;
  length_left_ = head.content_length;
  chunked_ = http::ChunkedDecoder();
  const bool has_body = framing_ == http::BodyFraming::chunked ||
                        (framing_ == http::BodyFraming::content_length && length_left_ > 0);
  state_ = has_body ? State::pending : State::none;
  // Only an HTTP/1.1 request with a body gets the interim answer.
  expects_continue_ = has_body && head.minor_version == 1 && head.expect_continue;
}

void RequestBody::take_buffered(BodyConsumer* consumer, int max_chunk_ends) {
  if (framing_ == http::BodyFraming::content_length) {
    // The minimum is taken in 64 bits, before narrowing. With 10000 bytes left and 300 buffered it
    // takes 300 and leaves 9700; with 10 left and 300 buffered, 290 stay in the input.
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(length_left_, input_.size()));
    if (consumer && take > 0) consumer->consume({input_.data(), take});
    input_.consume(take);
    length_left_ -= take;
    if (length_left_ == 0) state_ = State::complete;
    return;
  }
  int chunk_ends = 0;
  while (state_ == State::pending && input_.size() > 0) {
    auto step = chunked_.decode(input_.view());
    // Consuming only advances an index, so step.data can still be read below even where it points
    // into the buffer.
    input_.consume(step.consumed);
    switch (step.status) {
      case http::ChunkedDecoder::Status::data:
        if (consumer) consumer->consume(step.data);
        break;
      case http::ChunkedDecoder::Status::chunk_end:
        // Returning here leaves the state pending, so complete() stays false unless a later pass
        // reaches the end.
        if (++chunk_ends >= max_chunk_ends) return;
        break;
      case http::ChunkedDecoder::Status::done:
        state_ = State::complete;
        return;
      case http::ChunkedDecoder::Status::error:
        state_ = State::failed;
        return;
      case http::ChunkedDecoder::Status::need_more:
        return;
    }
  }
}

void RequestBody::finish_unread() {
  if (state_ != State::pending) return;
  // The piece read ahead while the router ran, and one more; never a wait.
  if (input_.size() == 0) {
    auto filled = input_.fill_now();
    if (filled.outcome == InputBuffer::Outcome::end_of_input ||
        filled.outcome == InputBuffer::Outcome::failed) {
      state_ = State::failed;
      return;
    }
  }
  // If the read found nothing yet, this takes no bytes and the body stays pending, neither
  // complete nor failed.
  take_buffered(nullptr, 2);
}

asio::awaitable<bool> RequestBody::read_to_end(BodyConsumer& consumer) {
  if (state_ == State::none) co_return true;
  if (expects_continue_) {
    // Cleared before the write, so a second call cannot send the interim answer again.
    expects_continue_ = false;
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(http::kContinueResponse), use_tuple);
    if (ec) co_return false;
  }
  for (;;) {
    // Buffered bytes come before any wait: the whole body may have arrived with its head, and the
    // peer might then send nothing more.
    take_buffered(&consumer, kAnyNumberOfChunkEnds);
    if (state_ == State::complete) co_return true;
    if (state_ == State::failed) co_return false;
    auto filled = co_await input_.fill();
    if (filled.outcome != InputBuffer::Outcome::data) {
      state_ = State::failed;
      co_return false;
    }
  }
}

}  // namespace orvane
