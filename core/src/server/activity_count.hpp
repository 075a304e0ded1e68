// ActivityCount: how many control connections are open, and when the last one ended. Shared by
// the accept loop, which makes a token per accepted connection, and the connection tasks, which
// drop it when they end (or are destroyed at a stop); read by the idle exit. Copies share one
// count. Lock-free; connections are counted only when the helper may exit when idle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvane {

struct ActivitySnapshot {
  std::size_t live = 0;
  std::chrono::steady_clock::time_point last_end{};  // epoch when nothing has ended yet
};

class ActivityCount {
  struct State {
    std::atomic<std::size_t> live{0};
    std::atomic<std::chrono::steady_clock::rep> last_end{0};
  };

 public:
  // Held for one connection's life. An empty token (default-made) counts nothing.
  class Token {
   public:
    Token() = default;
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) = delete;
    ~Token() {
      if (!state_) return;
      // Stamped before the count drops, so a reader that sees the drop sees the stamp. Ends on
      // two threads may stamp out of order: the later time is kept.
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      auto seen = state_->last_end.load();
      while (seen < now && !state_->last_end.compare_exchange_weak(seen, now)) {
      }
      state_->live.fetch_sub(1);
    }

   private:
    friend class ActivityCount;
    explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {
      state_->live.fetch_add(1);
    }
    std::shared_ptr<State> state_;
  };

  Token begin() { return Token(state_); }

  ActivitySnapshot snapshot() const {
    ActivitySnapshot result;
    result.live = state_->live.load();
    result.last_end = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(state_->last_end.load()));
    return result;
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvane
