// WorkerLoads: how busy each worker thread has been lately, read from the kernel's account of the
// thread's processor time, so the workers themselves do nothing per request or per loop pass.
//
// Whoever asks for the figures (a placement) measures again once a window has passed: one
// clock_gettime per worker thread, a few every couple of milliseconds while connections come and
// go, nothing while the process idles. One asker measures at a time (the others take the last
// figures). Each window also refills the budgets of connection moves, which keep a worker from
// sending away, or taking in, more connections on one window's figures than those figures can
// justify. Thread-safe.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvane {

class WorkerLoads {
 public:
  // How long one measurement covers.
  static constexpr std::chrono::nanoseconds kWindow = std::chrono::milliseconds(2);
  // Connections one worker may send away, and take in, per window.
  static constexpr int kMovesPerWindow = 4;

  explicit WorkerLoads(std::size_t workers);
  ~WorkerLoads();
  WorkerLoads(const WorkerLoads&) = delete;
  WorkerLoads& operator=(const WorkerLoads&) = delete;

  std::size_t size() const { return count_; }
  // The processor clock of a worker's thread, once it runs. A worker without one counts as idle.
  void set_clock(std::size_t worker, clockid_t clock);

  // The busy shares (0 to 1, smoothed over the last windows) into `out`, measured again first
  // when a window has passed since the last measurement.
  void busy(std::span<double> out);
  // Measures again when a window has passed since the last measurement (what busy() does first).
  void refresh();
  // One worker's share as last measured, without measuring.
  double last_busy(std::size_t worker) const;

  // Takes one move from `from` to `to` out of this window's budgets; false when either is spent.
  bool take_move(std::size_t from, std::size_t to);

 private:
  struct alignas(64) Slot {
    std::atomic<clockid_t> clock{0};
    std::atomic<bool> has_clock{false};
    std::atomic<double> busy{0.0};
    std::atomic<int> departures_left{kMovesPerWindow};
    std::atomic<int> arrivals_left{kMovesPerWindow};
    std::int64_t last_cpu_ns = -1;  // the measurer's only; -1 before its first reading
  };

  void measure(std::int64_t now_ns);

  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::int64_t> next_measure_ns_{0};
  std::atomic<bool> measuring_{false};
  std::int64_t last_measure_ns_ = 0;  // the measurer's only
};

}  // namespace orvane
