// Traffic: plays both ends of many relayed connections at once and checks every byte.
//
// Each pair is a client connection (to a relay port) and the target connection the relay opens
// to one of our listeners. Every byte of both directions is a function of the pair's tag and its
// offset in the stream, so either end produces or checks any stretch without storing it, and a
// byte carried into the wrong pair, dropped, repeated or altered shows as a mismatch at a known
// offset. The first 8 bytes the client sends are the tag itself: the target end learns from them
// which pair a new target connection belongs to.
//
// After sending its whole stream an end shuts its sending side down; a pair is complete when both
// ends have received exactly their peer's stream followed by end of stream. One thread drives a
// Traffic (epoll, edge-triggered); different threads use different instances. Pairs take turns:
// an end sends and receives at most 256 KiB per turn, so a pair whose stream never ends cannot
// keep the others, or new target connections, waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "control_client.hpp"

namespace orvane::stress {

inline constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();

struct PairPlan {
  std::uint64_t up_bytes = 8;    // client to target, the 8 tag bytes included (at least 8)
  std::uint64_t down_bytes = 0;  // target to client
  bool client_reads = true;      // false: the client end reads nothing until set_reading
  bool target_reads = true;      // false: the target end reads nothing after the tag
};

enum class PairState { running, complete, failed, cut };

struct PairStatus {
  PairState state = PairState::running;
  std::uint64_t up_sent = 0, up_received = 0, down_sent = 0, down_received = 0;
  std::string failure;
};

class Traffic {
 public:
  // `cut_is_expected`: a connection that ends early or is reset (the helper was stopped) marks its
  // pair as cut instead of failed; altered bytes are failures either way.
  explicit Traffic(bool cut_is_expected = false);
  ~Traffic();
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  // A non-blocking listener the relays connect to; accepted connections are matched by tag.
  void add_target_listener(Fd listener);
  // A connected (or connecting) non-blocking client socket; the pair's index.
  std::size_t add_pair(Fd client, const PairPlan& plan);
  void set_reading(std::size_t pair, bool client_reads, bool target_reads);

  // Moves bytes until every pair has ended, `deadline` passes or `stop` says so; true when every
  // pair has ended. `stop` is asked about every 20 ms.
  bool run(Clock::time_point deadline, const std::function<bool()>& stop = {});
  // Accepts waiting target connections without moving any other bytes.
  void accept_targets();

  const PairStatus& status(std::size_t pair) const { return pairs_[pair].status; }
  std::size_t pair_count() const { return pairs_.size(); }
  std::size_t running() const { return running_; }
  bool attached(std::size_t pair) const { return pairs_[pair].target.valid(); }
  // Bytes checked at the receiving ends, both directions, all pairs so far. May be read from
  // another thread while this one runs.
  std::uint64_t bytes_verified() const { return verified_.load(std::memory_order_relaxed); }
  // Target connections whose first 8 bytes are not the tag of a pair waiting for its target
  // (bytes that are none of ours, a tag that came twice) or that ended before their tag unless
  // cuts are expected.
  std::uint64_t unknown_targets() const { return unknown_targets_; }
  // Target connections that came, with their pair's tag, after that pair's client end had been
  // cut or had failed: nothing is left to check them against, and they are closed unread.
  std::uint64_t late_targets() const { return late_targets_; }
  // Closes every connection of every pair (a pair still running counts as cut).
  void close_all();
  // Forgets ended pairs and their slots (for long runs of one pair at a time).
  void clear_pairs();

 private:
  struct Pair {
    std::uint64_t tag = 0;
    PairPlan plan;
    Fd client, target;
    bool client_shut = false, target_shut = false;  // our sending side shut down
    bool client_eof = false, target_eof = false;    // end of stream received
    bool queued = false;                            // in again_
    PairStatus status;
  };
  struct Pending {  // an accepted target connection that has not sent its full tag yet
    Fd fd;
    unsigned char tag[8];
    std::size_t have = 0;
  };
  enum class Kind : std::uint32_t { listener, client, target, pending };

  std::uint64_t watch(int fd, Kind kind, std::size_t index);
  void unwatch(int fd);
  void on_listener();
  void on_pending(std::uint64_t id);
  void pump(std::size_t index);
  // One end: send what it may, read what it may; false when the pair ended (failure or cut).
  // `more` is set when the end stopped at its turn's bound with bytes still to move.
  bool pump_end(Pair& pair, bool client_end, bool& more);
  void finish(Pair& pair, PairState state, std::string failure = {});

  bool cut_is_expected_;
  int epoll_ = -1;
  std::vector<Fd> listeners_;
  std::vector<Pair> pairs_;
  // Pairs waiting for their target, ended ones included (their target may still come);
  // kRetired once the pair itself has been cleared.
  std::unordered_map<std::uint64_t, std::size_t> by_tag_;
  std::vector<std::size_t> again_;  // pairs that stopped at a turn's bound
  std::map<std::uint64_t, Pending> pending_;
  // epoll data: a watch id; the id's kind and index.
  struct Watch {
    Kind kind;
    std::size_t index;
    int fd;
  };
  std::unordered_map<std::uint64_t, Watch> watches_;
  std::unordered_map<int, std::uint64_t> watch_of_fd_;
  std::uint64_t next_watch_ = 1;
  std::size_t running_ = 0;
  std::atomic<std::uint64_t> verified_{0};
  std::uint64_t unknown_targets_ = 0;
  std::uint64_t late_targets_ = 0;
  std::vector<char> send_buffer_, receive_buffer_, expected_buffer_;
};

// The bytes of one direction of a pair, from `offset` on (see the header comment).
void stream_bytes(std::uint64_t tag, bool up, std::uint64_t offset, char* out, std::size_t size);
// A fresh tag, unique in this process.
std::uint64_t next_tag();

}  // namespace orvane::stress
