#include "runtime/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvane {

struct BlockingPool::State {
  std::mutex lock;
  std::condition_variable work_ready;
  std::condition_variable all_ended;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void run_worker(std::shared_ptr<BlockingPool::State> state) {
  std::unique_lock guard(state->lock);
  for (;;) {
    ++state->idle;
    bool ready = state->work_ready.wait_for(
        guard, BlockingPool::kIdleTimeout, [&] { return state->stopping || !state->jobs.empty(); });
    --state->idle;
    if (!ready || state->stopping) break;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    guard.unlock();
    job();
    job = nullptr;  // release what the job holds before we count ourselves out
    guard.lock();
  }
  if (--state->threads == 0) state->all_ended.notify_all();
}

}  // namespace

BlockingPool::BlockingPool() : state_(std::make_shared<State>()) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock guard(state_->lock);
  if (state_->stopping) return false;
  state_->jobs.push_back(std::move(job));
  if (state_->idle > state_->jobs.size() - 1) {
    state_->work_ready.notify_one();
    return true;
  }
  if (state_->threads < kMaxThreads) {
    ++state_->threads;
    try {
      std::thread(run_worker, state_).detach();
    } catch (const std::system_error&) {
      // No thread could be made: the job waits for a thread that is already running.
      --state_->threads;
    }
  }
  return true;
}

void BlockingPool::shutdown() {
  std::unique_lock guard(state_->lock);
  state_->stopping = true;
  state_->jobs.clear();
  state_->work_ready.notify_all();
  state_->all_ended.wait(guard, [&] { return state_->threads == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard guard(state_->lock);
  return state_->threads;
}

}  // namespace orvane
