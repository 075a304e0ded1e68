// BlockingPool: threads for blocking calls (name lookups) that must never run on a worker thread.
//
// Grows on demand to at most 512 threads, so one slow call never holds up another; a thread idle
// for 10 seconds ends. Thread-safe.
//
// Jobs come with a key (the user a lookup is for) and wait in that key's own queue: the queues are
// served in turn, one job at a time, and one key runs at most kMaxRunningPerKey jobs at once, so
// that the calls of a key that never return (a user's names whose name server never answers)
// cannot take every thread: the jobs of every other key still find one. Within a key, jobs start
// in submission order.
//
// A job comes in two parts, because a resolver may take minutes or never return and a stop must
// not wait for it. `call` does the blocking work on a pool thread and must own everything it
// touches: once the pool is shut down nobody waits for it, and it may still be running when the
// process exits. `deliver` takes the call's result. The pool holds it, not the thread, and runs it
// on the pool thread only if the pool is still running when the call returns.
//
// shutdown() drops the jobs not yet started, destroys every `deliver` not yet run (unrun, on the
// calling thread, so whatever it holds is released while its owner still exists) and waits only
// for deliveries already under way, which take no longer than a post. A job submitted after
// shutdown is dropped the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace orvane {

class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;
  // A user's name lookups (relay/host_lookup.hpp) are not refused but queued under its account:
  // at most 64 at once, so that one whose name server never answers cannot take every thread.
  static constexpr std::size_t kMaxRunningPerKey = kMaxThreads / 8;
  static constexpr std::chrono::seconds kIdleTimeout{10};
  using Key = std::uint64_t;
  static constexpr Key kCommonKey = ~Key{0};  // the queue of jobs submitted without a key

  BlockingPool();
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // `call` is copied into the queue; `deliver` only moved. Returns false when the job was dropped
  // because the pool has shut down.
  template <typename Call, typename Deliver>
  bool submit(Call call, Deliver deliver) {
    return submit(kCommonKey, std::move(call), std::move(deliver));
  }
  template <typename Call, typename Deliver>
  bool submit(Key key, Call call, Deliver deliver) {
    using Value = std::invoke_result_t<Call&>;
    auto held = std::make_shared<Deliver>(std::move(deliver));
    return submit_erased(key, std::move(held), [call = std::move(call)]() mutable -> Finish {
      auto value = std::make_shared<Value>(call());
      return [value](void* held_deliver) {
        (*static_cast<Deliver*>(held_deliver))(std::move(*value));
      };
    });
  }

  void shutdown();

  // Threads alive, those whose blocking call outlived a shutdown included.
  std::size_t thread_count() const;

  // A job's pool-thread part: runs the call and gives back what hands its result to the deliver.
  using Finish = std::function<void(void* deliver)>;
  using Run = std::function<Finish()>;

 private:
  struct State;

  bool submit_erased(Key key, std::shared_ptr<void> deliver, Run run);
  static void run_worker(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace orvane
