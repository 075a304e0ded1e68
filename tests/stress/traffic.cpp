/*
 * Drives both ends of the relayed connections from one epoll loop and compares what arrives with
 * bytes generated anew from tag and offset. Sockets enter through watch, and run turns their
 * events into calls of on_listener, on_pending or pump. An accepted socket waits in pending_ until
 * its tag names a pair through by_tag_, then becomes that pair's target. pump gives both ends a
 * turn and queues the pair in again_ when one stopped at its bound. A pair leaves the running
 * state through finish, which closes both its sockets.
 */
#include "traffic.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orvane::stress {
namespace {

constexpr std::size_t kChunk = 65536;
// What one end may send, and what it may receive, in one turn. An endless stream over loopback
// fills megabytes of socket buffers (the client's, the relay's both ways, the target's) before a
// send would block, and generating and checking the bytes is most of this thread's work: without
// a bound, the first turn of each pair took a sanitizer build more than a second under load,
// while target connections waited unaccepted and no byte was checked.
constexpr std::uint64_t kTurnBytes = 4 * kChunk;
constexpr std::size_t kRetired = std::numeric_limits<std::size_t>::max();

// Each step can be undone, so different inputs give different words, while inputs that differ in
// one bit give words that look unrelated.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::string errno_text(const char* what, int code) {
  return std::string(what) + ": " + std::strerror(code);
}

bool is_cut_errno(int code) { return code == ECONNRESET || code == EPIPE || code == ENOTCONN; }

}  // namespace

// Byte i of a stream belongs to word i / 8, so a stretch comes out the same however it is split.
// With offset 13 and size 10, word 1 gives 3 bytes (13 to 15) and word 2 gives 7 (16 to 22). The
// key depends on the direction, so bytes sent back to their own sender do not match either.
void stream_bytes(std::uint64_t tag, bool up, std::uint64_t offset, char* out, std::size_t size) {
  const std::uint64_t key = mix(tag ^ (up ? 0x7570000000000000ull : 0x646f776e00000000ull));
  while (size > 0) {
    // The tag goes out lowest byte first; on_pending puts it together in the same order.
    if (up && offset < 8) {
      unsigned char bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(tag >> (8 * i));
      std::size_t take = std::min<std::size_t>(8 - offset, size);
      std::memcpy(out, bytes + offset, take);
      out += take;
      offset += take;
      size -= take;
      continue;
    }
    std::uint64_t word = mix(key + (offset >> 3));
    std::size_t skip = offset & 7;
    std::size_t take = std::min<std::size_t>(8 - skip, size);
    std::memcpy(out, reinterpret_cast<const char*>(&word) + skip, take);
    out += take;
    offset += take;
    size -= take;
  }
}

std::uint64_t next_tag() {
  // The start value has a zero low half, so the first 2^32 - 1 tags of a process share a high half
  // drawn from the clock and the process id.
  static std::atomic<std::uint64_t> counter{
      mix(static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
          static_cast<std::uint64_t>(::getpid())) &
      0xffffffff00000000ull};
  return counter.fetch_add(1) + 1;
}

Traffic::Traffic(bool cut_is_expected)
    : cut_is_expected_(cut_is_expected),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      send_buffer_(kChunk),
      receive_buffer_(kChunk),
      expected_buffer_(kChunk) {
  if (epoll_ < 0) throw std::runtime_error(errno_text("epoll_create1", errno));
}

Traffic::~Traffic() {
  close_all();
  if (epoll_ >= 0) ::close(epoll_);
}

// Ids are not reused, unlike descriptor numbers. An event left in a batch for a socket closed
// meanwhile therefore finds no entry in watches_, even if a new connection already has the same
// number.
std::uint64_t Traffic::watch(int fd, Kind kind, std::size_t index) {
  std::uint64_t id = next_watch_++;
  epoll_event event{};
  // Registered once for both directions and never re-armed: a handler must go on until the call
  // would block, or queue the pair in again_.
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    throw std::runtime_error(errno_text("epoll_ctl", errno));
  }
  watches_[id] = Watch{kind, index, fd};
  watch_of_fd_[fd] = id;
  return id;
}

void Traffic::unwatch(int fd) {
  auto found = watch_of_fd_.find(fd);
  if (found == watch_of_fd_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(found->second);
  watch_of_fd_.erase(found);
}

void Traffic::add_target_listener(Fd listener) {
  watch(listener.get(), Kind::listener, listeners_.size());
  listeners_.push_back(std::move(listener));
}

std::size_t Traffic::add_pair(Fd client, const PairPlan& plan) {
  std::size_t index = pairs_.size();
  Pair& pair = pairs_.emplace_back();
  pair.tag = next_tag();
  pair.plan = plan;
  // The tag has to go out in full, or the target connection could not be matched: a plan of 0
  // bytes becomes 8.
  pair.plan.up_bytes = std::max<std::uint64_t>(plan.up_bytes, 8);
  pair.client = std::move(client);
  by_tag_[pair.tag] = index;
  ++running_;
  watch(pair.client.get(), Kind::client, index);
  return index;
}

void Traffic::set_reading(std::size_t index, bool client_reads, bool target_reads) {
  pairs_[index].plan.client_reads = client_reads;
  pairs_[index].plan.target_reads = target_reads;
  // Bytes that came while reading was off have already given their event, so waiting for the next
  // one could stall the pair.
  if (pairs_[index].status.state == PairState::running) pump(index);
}

// The first outcome stands: later calls return at once, so running_ drops once per pair. If the
// target has not come yet, the tag stays in by_tag_ so that a late one is still recognised.
void Traffic::finish(Pair& pair, PairState state, std::string failure) {
  if (pair.status.state != PairState::running) return;
  pair.status.state = state;
  pair.status.failure = std::move(failure);
  --running_;
  for (Fd* end : {&pair.client, &pair.target}) {
    if (end->valid()) {
      unwatch(end->get());
      end->reset();
    }
  }
}

void Traffic::close_all() {
  for (Pair& pair : pairs_) finish(pair, PairState::cut);
  for (auto& [id, pending] : pending_) unwatch(pending.fd.get());
  pending_.clear();
}

void Traffic::clear_pairs() {
  if (running_ != 0) return;
  // New pairs start again at index 0, so old indices kept in again_ or by_tag_ would point at the
  // wrong pair.
  pairs_.clear();
  again_.clear();
  // What is left are pairs that ended before their target came: it may still come.
  for (auto& [tag, index] : by_tag_) index = kRetired;
}

void Traffic::accept_targets() { on_listener(); }

void Traffic::on_listener() {
  for (const Fd& listener : listeners_) {
    for (;;) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          throw std::runtime_error(errno_text("accept on a target listener", errno));
        }
        break;
      }
      std::uint64_t id = watch(fd, Kind::pending, 0);
      Pending& pending = pending_[id];
      pending.fd = Fd(fd);
      on_pending(id);
    }
  }
}

void Traffic::on_pending(std::uint64_t id) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  Pending& pending = found->second;
  for (;;) {
    // Asks for no more than the rest of the tag, so that the bytes after it stay in the socket for
    // pump_end to check. A partial tag is kept for the next event.
    ssize_t n = ::recv(pending.fd.get(), pending.tag + pending.have, 8 - pending.have, 0);
    if (n > 0) {
      pending.have += static_cast<std::size_t>(n);
      if (pending.have < 8) continue;
      std::uint64_t tag = 0;
      for (int i = 7; i >= 0; --i) tag = (tag << 8) | pending.tag[i];
      auto pair = by_tag_.find(tag);
      // Moved out first, because erasing the entry destroys it. The socket gets a new watch id
      // below if it becomes a target.
      Fd fd = std::move(pending.fd);
      unwatch(fd.get());
      pending_.erase(found);
      // Not a tag of ours, or one that has already brought its target connection.
      if (pair == by_tag_.end()) {
        ++unknown_targets_;
        return;
      }
      std::size_t index = pair->second;
      by_tag_.erase(pair);
      // The pair's client end was cut or failed before the relay reached us (a stop, or a
      // failure already reported): what the relay forwarded is the pair's own, and there is no
      // client end left to check it against.
      if (index == kRetired || pairs_[index].status.state != PairState::running) {
        ++late_targets_;
        return;
      }
      Pair& owner = pairs_[index];
      owner.target = std::move(fd);
      owner.status.up_received = 8;
      verified_.fetch_add(8, std::memory_order_relaxed);
      watch(owner.target.get(), Kind::target, index);
      pump(index);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Ended or reset before the whole tag came: bytes of some pair were lost, unless the helper
    // is being stopped.
    if (!cut_is_expected_) ++unknown_targets_;
    unwatch(pending.fd.get());
    pending_.erase(found);
    return;
  }
}

// The client end sends the up stream and receives the down stream; the target end does the
// reverse. Until the target is attached, its end has nothing to do and returns true. After a false
// return both sockets are closed.
bool Traffic::pump_end(Pair& pair, bool client_end, bool& more) {
  Fd& fd = client_end ? pair.client : pair.target;
  if (!fd.valid()) return true;
  PairStatus& status = pair.status;
  const char* side = client_end ? "client" : "target";

  // Send this end's stream.
  std::uint64_t& sent = client_end ? status.up_sent : status.down_sent;
  const std::uint64_t total = client_end ? pair.plan.up_bytes : pair.plan.down_bytes;
  bool& shut = client_end ? pair.client_shut : pair.target_shut;
  for (const std::uint64_t turn_end = sent + kTurnBytes; sent < total;) {
    if (sent >= turn_end) {
      more = true;
      break;
    }
    // After a partial send the next round generates the bytes anew from the offset reached, so
    // nothing unsent is kept.
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(total - sent, kChunk));
    stream_bytes(pair.tag, client_end, sent, send_buffer_.data(), size);
    ssize_t n = ::send(fd.get(), send_buffer_.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    int code = errno;
    if (cut_is_expected_ && is_cut_errno(code)) {
      finish(pair, PairState::cut);
    } else {
      finish(pair, PairState::failed,
             std::string(side) + " " + errno_text("send", code) + " after " + std::to_string(sent) +
                 " of " + std::to_string(total) + " bytes");
    }
    return false;
  }
  if (sent == total && !shut) {
    ::shutdown(fd.get(), SHUT_WR);
    shut = true;
  }

  // Receive and check the peer's stream.
  bool reads = client_end ? pair.plan.client_reads : pair.plan.target_reads;
  bool& eof = client_end ? pair.client_eof : pair.target_eof;
  std::uint64_t& received = client_end ? status.down_received : status.up_received;
  const std::uint64_t expected_total = client_end ? pair.plan.down_bytes : pair.plan.up_bytes;
  // While reads is false the bytes stay in the socket, which holds the sender back once the
  // buffers are full.
  for (const std::uint64_t turn_end = received + kTurnBytes; reads && !eof;) {
    if (received >= turn_end) {
      more = true;
      break;
    }
    ssize_t n = ::recv(fd.get(), receive_buffer_.data(), kChunk, 0);
    if (n > 0) {
      std::size_t got = static_cast<std::size_t>(n);
      // Extra bytes, like altered ones, fail the pair even when cuts are expected.
      if (received + got > expected_total) {
        finish(pair, PairState::failed,
               std::string(side) + " received " + std::to_string(received + got) + " bytes, " +
                   std::to_string(expected_total) + " were sent");
        return false;
      }
      stream_bytes(pair.tag, !client_end, received, expected_buffer_.data(), got);
      if (std::memcmp(receive_buffer_.data(), expected_buffer_.data(), got) != 0) {
        std::size_t at = 0;
        while (receive_buffer_[at] == expected_buffer_[at]) ++at;
        finish(pair, PairState::failed,
               std::string(side) + " received an altered byte at offset " +
                   std::to_string(received + at) + " of " + std::to_string(expected_total));
        return false;
      }
      received += got;
      verified_.fetch_add(got, std::memory_order_relaxed);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    int code = n == 0 ? 0 : errno;
    // End of stream is right only after the last expected byte; an earlier one is a cut or a
    // failure.
    if (n == 0 && received == expected_total) {
      eof = true;
      break;
    }
    if (cut_is_expected_ && (n == 0 || is_cut_errno(code))) {
      finish(pair, PairState::cut);
    } else {
      std::string what = side;
      what +=
          n == 0 ? std::string(" saw end of stream") : std::string(" ") + errno_text("recv", code);
      what +=
          " after " + std::to_string(received) + " of " + std::to_string(expected_total) + " bytes";
      finish(pair, PairState::failed, std::move(what));
    }
    return false;
  }
  return true;
}

void Traffic::pump(std::size_t index) {
  Pair& pair = pairs_[index];
  if (pair.status.state != PairState::running) return;
  bool more = false;
  if (!pump_end(pair, true, more)) return;
  if (!pump_end(pair, false, more)) return;
  // An eof flag is set only once the whole stream has arrived, so this covers both received totals
  // too.
  if (pair.client_eof && pair.target_eof && pair.status.up_sent == pair.plan.up_bytes &&
      pair.status.down_sent == pair.plan.down_bytes) {
    finish(pair, PairState::complete);
  } else if (more && !pair.queued) {
    // Edge-triggered: a socket left before it would block gives no new event.
    pair.queued = true;
    again_.push_back(index);
  }
}

bool Traffic::run(Clock::time_point deadline, const std::function<bool()>& stop) {
  accept_targets();
  // A pair may hold work from before this call that brings no new event, for example when an
  // earlier run stopped at its deadline.
  for (std::size_t i = 0; i < pairs_.size(); ++i) pump(i);
  epoll_event events[256];
  while (running_ > 0) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    if (stop && stop()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // With pairs queued the wait is 0. Otherwise it is 1 to 20 ms, so that stop is asked often:
    // 500 ms left gives 20, 5 gives 5, and less than 1 gives 1.
    int wait_ms = again_.empty() ? static_cast<int>(std::clamp<long long>(left, 1, 20)) : 0;
    int n = ::epoll_wait(epoll_, events, 256, wait_ms);
    if (n < 0 && errno != EINTR) throw std::runtime_error(errno_text("epoll_wait", errno));
    for (int i = 0; i < n; ++i) {
      auto found = watches_.find(events[i].data.u64);
      if (found == watches_.end()) continue;
      // A copy, because the handlers may erase this entry.
      Watch watch_entry = found->second;
      switch (watch_entry.kind) {
        case Kind::listener:
          on_listener();
          break;
        case Kind::pending:
          on_pending(events[i].data.u64);
          break;
        case Kind::client:
        case Kind::target:
          pump(watch_entry.index);
          break;
      }
    }
    // Then one more turn for each pair that still had bytes to move.
    std::vector<std::size_t> turn;
    // pump may queue pairs again, so the list is taken out first. Those pairs wait until
    // epoll_wait has been asked once more, which lets new targets in between turns.
    turn.swap(again_);
    for (std::size_t index : turn) {
      pairs_[index].queued = false;
      pump(index);
    }
  }
  return true;
}

}  // namespace orvane::stress
