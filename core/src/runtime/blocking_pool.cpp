#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "runtime/library_thread.hpp"

namespace orvane {

struct BlockingPool::State {
  struct Job {
    std::uint64_t id;
    Run run;
  };
  struct Queue {
    std::deque<Job> waiting;
    std::size_t running = 0;
    bool listed = false;  // in `turns`
  };

  // Lists `key` for a turn when it has a job waiting and room to run one.
  void list_if_ready(Key key, Queue& queue) {
    if (!queue.listed && !queue.waiting.empty() && queue.running < kMaxRunningPerKey) {
      queue.listed = true;
      turns.push_back(key);
    }
  }

  std::mutex lock;
  std::condition_variable work_ready;
  std::condition_variable deliveries_done;
  std::unordered_map<Key, Queue> queues;  // a key's entry lives while it has jobs
  std::deque<Key> turns;                  // keys whose next job may start, in turn
  // The deliver of every job submitted and not yet delivered, by job id. Kept here rather than
  // in the job so that shutdown can take them all back from threads still blocked in a call.
  std::unordered_map<std::uint64_t, std::shared_ptr<void>> delivers;
  std::uint64_t next_id = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t delivering = 0;
  bool stopping = false;
};

void BlockingPool::run_worker(std::shared_ptr<State> state) {
  std::unique_lock guard(state->lock);
  for (;;) {
    ++state->idle;
    bool ready = state->work_ready.wait_for(
        guard, kIdleTimeout, [&] { return state->stopping || !state->turns.empty(); });
    --state->idle;
    if (!ready || state->stopping) break;
    const Key key = state->turns.front();
    state->turns.pop_front();
    State::Queue& queue = state->queues[key];
    queue.listed = false;
    State::Job job = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    ++queue.running;
    state->list_if_ready(key, queue);  // at the back: the other keys come first
    guard.unlock();
    BlockingPool::Finish finish = job.run();  // may block far longer than the pool lives
    job.run = nullptr;
    guard.lock();
    if (!state->stopping) {
      auto entry = state->queues.find(key);
      if (entry != state->queues.end()) {
        --entry->second.running;
        if (entry->second.running == 0 && entry->second.waiting.empty()) {
          state->queues.erase(entry);
        } else {
          state->list_if_ready(key, entry->second);
        }
      }
    }
    auto found = state->delivers.find(job.id);
    if (state->stopping || found == state->delivers.end()) continue;  // shut down meanwhile
    std::shared_ptr<void> deliver = std::move(found->second);
    state->delivers.erase(found);
    ++state->delivering;
    guard.unlock();
    finish(deliver.get());
    // Released before we count ourselves out: what a deliver holds may belong to what shutdown's
    // caller frees next.
    deliver.reset();
    finish = nullptr;
    guard.lock();
    if (--state->delivering == 0) state->deliveries_done.notify_all();
  }
  --state->threads;
}

BlockingPool::BlockingPool() : state_(std::make_shared<State>()) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit_erased(Key key, std::shared_ptr<void> deliver, Run run) {
  std::unique_lock guard(state_->lock);
  if (state_->stopping) return false;
  std::uint64_t id = state_->next_id++;
  state_->delivers.emplace(id, std::move(deliver));
  State::Queue& queue = state_->queues[key];
  queue.waiting.push_back({id, std::move(run)});
  state_->list_if_ready(key, queue);
  // A job of a key at its limit starts when one of that key's own ends, on that thread: only the
  // jobs that may start now need threads.
  if (queue.waiting.size() + queue.running > kMaxRunningPerKey) return true;
  std::size_t startable = 0;
  for (const auto& entry : state_->queues) {
    const State::Queue& other = entry.second;
    startable += std::min(other.waiting.size(),
                          kMaxRunningPerKey - std::min(kMaxRunningPerKey, other.running));
  }
  if (state_->idle >= startable) {
    state_->work_ready.notify_one();
    return true;
  }
  if (state_->threads < kMaxThreads) {
    ++state_->threads;
    try {
      // Detached: a thread blocked in a call that never returns is left to the process's exit.
      start_library_thread([state = state_] { run_worker(state); }).detach();
    } catch (const std::system_error&) {
      // No thread could be made: the job waits for a thread that is already running.
      --state_->threads;
    }
  }
  return true;
}

void BlockingPool::shutdown() {
  std::unordered_map<Key, State::Queue> unstarted;
  std::unordered_map<std::uint64_t, std::shared_ptr<void>> undelivered;
  {
    std::unique_lock guard(state_->lock);
    state_->stopping = true;
    unstarted.swap(state_->queues);
    state_->turns.clear();
    undelivered.swap(state_->delivers);
    state_->work_ready.notify_all();
    state_->deliveries_done.wait(guard, [&] { return state_->delivering == 0; });
  }
  // Destroyed here, outside the lock and unrun.
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard guard(state_->lock);
  return state_->threads;
}

}  // namespace orvane
