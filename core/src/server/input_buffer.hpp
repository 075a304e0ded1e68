// InputBuffer: the bytes a control connection has read and not yet used.
//
// Starts at 8 KiB and grows, doubling, up to the head limit (417,792 bytes) when a head does not
// fit; the growth is charged to the process-wide head budget first. Once everything buffered has
// been used, a grown buffer goes back to 8 KiB, so an idle connection never keeps a large head's
// memory. Used by one connection task only.
//
// It also remembers whether the socket is likely to hold more bytes: a read that filled all the
// room offered may have left some behind, one that did not has emptied the socket. A reader that
// knows the socket is empty waits for it to be readable before reading (reading first would find
// nothing and cost a system call per request: after a response, the next request is at best a
// round trip away).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "server/head_budget.hpp"

namespace orvane {

class InputBuffer {
 public:
  enum class Outcome {
    data,          // `bytes` new bytes were appended
    end_of_input,  // the peer closed its sending side
    nothing_yet,   // (fill_now only) no bytes without waiting
    failed,        // a read error
    over_budget,   // no room: growing would pass the process-wide head budget
  };
  struct Filled {
    Outcome outcome;
    std::size_t bytes = 0;
  };

  // Growth past the first buffer is charged to `head`.
  InputBuffer(asio::ip::tcp::socket& socket, HeadCharge head);
  ~InputBuffer();
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;

  const char* data() const { return storage_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  std::string_view view() const { return {data(), size()}; }
  // The last `n` bytes appended.
  std::string_view newest(std::size_t n) const { return {storage_.get() + end_ - n, n}; }
  void consume(std::size_t n) { begin_ += n; }
  bool peer_closed() const { return peer_closed_; }
  // False once a read has left the socket empty, until a read fills all the room it was given.
  // True for a new connection, whose first bytes have usually arrived before it is served.
  bool more_may_be_waiting() const { return more_may_be_waiting_; }

  // Waits for bytes from the peer.
  asio::awaitable<Filled> fill();
  // fill() in two steps, for a caller that awaits the read itself and so spares an idle
  // connection the coroutine frame fill() would keep alive: the space to read into (nullopt when
  // the head budget leaves none), then what the read gave.
  std::optional<asio::mutable_buffer> space();
  Filled record(const std::error_code& ec, std::size_t n);
  // One read that does not wait. Outcome::nothing_yet also marks the socket empty.
  Filled fill_now();

  // Consumes the complete empty lines ("\n" or "\r\n") at the front, which a peer may send before
  // a request line; returns how many bytes they took. A lone "\r" at the end is kept.
  std::size_t skip_empty_lines();
  // Whether nothing but line-end bytes is buffered (a peer leaving between requests).
  bool only_line_ends() const;

 private:
  // Room for at least one more byte at the end; false when that would pass the head budget. With
  // the buffer already at its limit and full there is no room: callers stop reading before that.
  bool make_room();
  void resize(std::size_t capacity);

  asio::ip::tcp::socket& socket_;
  HeadCharge head_;
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t offered_ = 0;  // the room given to the read under way (space())
  bool peer_closed_ = false;
  bool more_may_be_waiting_ = true;
};

}  // namespace orvane
