#include "runtime/worker_loads.hpp"

#include <algorithm>

namespace orvane {
namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t cpu_ns(clockid_t clock) {
  timespec spent{};
  if (::clock_gettime(clock, &spent) != 0) return -1;
  return static_cast<std::int64_t>(spent.tv_sec) * 1'000'000'000 + spent.tv_nsec;
}

}  // namespace

WorkerLoads::WorkerLoads(std::size_t workers)
    : count_(workers), slots_(std::make_unique<Slot[]>(workers)) {}

WorkerLoads::~WorkerLoads() = default;

void WorkerLoads::set_clock(std::size_t worker, clockid_t clock) {
  Slot& slot = slots_[worker];
  slot.clock.store(clock, std::memory_order_relaxed);
  slot.has_clock.store(true, std::memory_order_release);
}

void WorkerLoads::refresh() {
  const std::int64_t now = steady_ns();
  if (now >= next_measure_ns_.load(std::memory_order_relaxed) &&
      !measuring_.exchange(true, std::memory_order_acquire)) {
    // Checked again under the flag: another asker may have measured meanwhile.
    if (now >= next_measure_ns_.load(std::memory_order_relaxed)) measure(now);
    measuring_.store(false, std::memory_order_release);
  }
}

void WorkerLoads::busy(std::span<double> out) {
  refresh();
  const std::size_t n = std::min(out.size(), count_);
  for (std::size_t i = 0; i < n; ++i) out[i] = slots_[i].busy.load(std::memory_order_relaxed);
}

double WorkerLoads::last_busy(std::size_t worker) const {
  return slots_[worker].busy.load(std::memory_order_relaxed);
}

void WorkerLoads::measure(std::int64_t now_ns) {
  const std::int64_t elapsed = now_ns - last_measure_ns_;
  // After a long quiet spell the old figures say nothing: the new window counts alone.
  const bool fresh = elapsed > 8 * kWindow.count();
  for (std::size_t i = 0; i < count_; ++i) {
    Slot& slot = slots_[i];
    slot.departures_left.store(kMovesPerWindow, std::memory_order_relaxed);
    slot.arrivals_left.store(kMovesPerWindow, std::memory_order_relaxed);
    if (!slot.has_clock.load(std::memory_order_acquire)) continue;
    const std::int64_t spent = cpu_ns(slot.clock.load(std::memory_order_relaxed));
    if (spent < 0) continue;
    if (slot.last_cpu_ns >= 0 && elapsed > 0) {
      const double share =
          std::clamp(static_cast<double>(spent - slot.last_cpu_ns) / elapsed, 0.0, 1.0);
      // A quarter weight for the newest window: one 2 ms burst or stall (another process on the
      // processor) does not move connections by itself.
      const double smoothed =
          fresh ? share : (3 * slot.busy.load(std::memory_order_relaxed) + share) / 4;
      slot.busy.store(smoothed, std::memory_order_relaxed);
    }
    slot.last_cpu_ns = spent;
  }
  last_measure_ns_ = now_ns;
  next_measure_ns_.store(now_ns + kWindow.count(), std::memory_order_relaxed);
}

bool WorkerLoads::take_move(std::size_t from, std::size_t to) {
  Slot& source = slots_[from];
  Slot& target = slots_[to];
  if (source.departures_left.load(std::memory_order_relaxed) <= 0 ||
      target.arrivals_left.load(std::memory_order_relaxed) <= 0) {
    return false;
  }
  if (source.departures_left.fetch_sub(1, std::memory_order_relaxed) <= 0) return false;
  if (target.arrivals_left.fetch_sub(1, std::memory_order_relaxed) <= 0) return false;
  return true;
}

}  // namespace orvane
