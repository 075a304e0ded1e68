// ActivityCount: the one count of live things the process keeps, and when the last one ended.
// The accept loop makes a token per control connection and each relay's entry holds one; the token
// is dropped when its connection or relay ends (or is destroyed at a stop). The idle exit reads the
// counts, and the memory trim is told through the quiet hook when the connections' count drops to
// zero. Copies share one count. Lock-free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "runtime/activity.hpp"

namespace orvane {

class ActivityCount {
 public:
  // Called on the thread that ends the last live thing, each time the count drops to zero. It must
  // not block for long: that thread may be a worker's.
  using QuietHook = void (*)(const ActivityCount& count);

 private:
  struct State {
    std::atomic<std::size_t> live{0};
    std::atomic<std::chrono::steady_clock::rep> last_end{0};
    QuietHook on_quiet = nullptr;
  };

 public:
  ActivityCount() = default;
  explicit ActivityCount(QuietHook on_quiet) { state_->on_quiet = on_quiet; }

  // Held for one connection's or relay's life. An empty token (default-made) counts nothing.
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
      if (state_->live.fetch_sub(1) == 1 && state_->on_quiet) {
        state_->on_quiet(ActivityCount(state_));
      }
    }

   private:
    friend class ActivityCount;
    explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {
      state_->live.fetch_add(1);
    }
    std::shared_ptr<State> state_;
  };

  Token begin() const { return Token(state_); }

  Activity snapshot() const {
    Activity result;
    result.live = state_->live.load();
    result.last_end = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(state_->last_end.load()));
    return result;
  }

 private:
  explicit ActivityCount(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvane
