#include "server/input_buffer.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "asio_compat.hpp"
#include "http/request_head.hpp"
#include "server/head_budget.hpp"

namespace orvane {
namespace {

constexpr std::size_t kFirstCapacity = 8192;
constexpr auto use_tuple = asio_compat::as_tuple(asio::use_awaitable);

}  // namespace

InputBuffer::InputBuffer(asio::ip::tcp::socket& socket, HeadCharge head)
    : socket_(socket), head_(head), storage_(new char[kFirstCapacity]), capacity_(kFirstCapacity) {}

InputBuffer::~InputBuffer() {
  if (capacity_ > kFirstCapacity) head_.release(capacity_ - kFirstCapacity);
}

void InputBuffer::resize(std::size_t capacity) {
  std::unique_ptr<char[]> replacement(new char[capacity]);
  std::memcpy(replacement.get(), data(), size());
  end_ = size();
  begin_ = 0;
  storage_ = std::move(replacement);
  capacity_ = capacity;
}

bool InputBuffer::make_room() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // A peer could otherwise hold up to the head limit per connection just by having sent one
    // large head on each.
    if (capacity_ > kFirstCapacity) {
      // Gives back the sum of all earlier growth charges. Both indexes are already zero, so the
      // resize copies nothing.
      head_.release(capacity_ - kFirstCapacity);
      resize(kFirstCapacity);
    }
    return true;
  }
  if (end_ < capacity_) return true;
  if (begin_ > 0) {
    std::memmove(storage_.get(), data(), size());
    end_ -= begin_;
    begin_ = 0;
    return true;
  }
  if (capacity_ >= http::kMaxHeadBuffered) return true;  // full at the limit: the caller stops
  // Capacity doubles from 8192 to 262144, then stops at 417792 instead of 524288, so the last step
  // charges 155648 bytes. Charging before allocating means a refusal leaves the buffered bytes
  // untouched.
  const std::size_t grown = std::min(capacity_ * 2, http::kMaxHeadBuffered);
  if (!head_.charge(grown - capacity_)) return false;
  resize(grown);
  return true;
}

std::optional<asio::mutable_buffer> InputBuffer::space() {
  if (!make_room()) return std::nullopt;
  offered_ = capacity_ - end_;
  return asio::buffer(storage_.get() + end_, offered_);
}

InputBuffer::Filled InputBuffer::record(const std::error_code& ec, std::size_t n) {
  if (ec == asio::error::eof) {
    peer_closed_ = true;
    return Filled{Outcome::end_of_input};
  }
  if (ec) return Filled{Outcome::failed};
  end_ += n;
  more_may_be_waiting_ = n == offered_;
  return Filled{Outcome::data, n};
}

asio::awaitable<InputBuffer::Filled> InputBuffer::fill() {
  std::optional<asio::mutable_buffer> room = space();
  if (!room) co_return Filled{Outcome::over_budget};
  auto [ec, n] = co_await socket_.async_read_some(*room, use_tuple);
  co_return record(ec, n);
}

InputBuffer::Filled InputBuffer::fill_now() {
  if (!make_room()) return Filled{Outcome::over_budget};
  for (;;) {
    ssize_t n =
        ::recv(socket_.native_handle(), storage_.get() + end_, capacity_ - end_, MSG_DONTWAIT);
    if (n > 0) {
      more_may_be_waiting_ = static_cast<std::size_t>(n) == capacity_ - end_;
      end_ += static_cast<std::size_t>(n);
      return Filled{Outcome::data, static_cast<std::size_t>(n)};
    }
    if (n == 0) {
      peer_closed_ = true;
      return Filled{Outcome::end_of_input};
    }
    if (errno == EINTR) continue;
    more_may_be_waiting_ = false;
    return Filled{errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::nothing_yet : Outcome::failed};
  }
}

std::size_t InputBuffer::skip_empty_lines() {
  const std::size_t first = begin_;
  while (begin_ < end_) {
    const char c = storage_[begin_];
    if (c == '\n') {
      ++begin_;
    } else if (c == '\r' && begin_ + 1 < end_ && storage_[begin_ + 1] == '\n') {
      // Both bytes go together, so "\r\n\nGET" skips 3 and stops at the G.
      begin_ += 2;
    } else {
      break;
    }
  }
  return begin_ - first;
}

bool InputBuffer::only_line_ends() const {
  return std::all_of(data(), data() + size(), [](char c) { return c == '\r' || c == '\n'; });
}

}  // namespace orvane
