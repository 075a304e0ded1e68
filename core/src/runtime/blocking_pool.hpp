// BlockingPool: threads for blocking calls (name lookups) that must never run on a worker thread.
//
// Grows on demand to at most 512 threads, so one slow lookup never holds up another; a thread idle
// for 10 seconds ends. Jobs are run in submission order. shutdown() drops jobs not yet started and
// waits for the running ones to finish; submit() after shutdown drops the job. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace orvane {

class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::seconds kIdleTimeout{10};

  BlockingPool();
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Returns false when the job was dropped (pool shut down).
  bool submit(std::function<void()> job);
  void shutdown();

  std::size_t thread_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane
