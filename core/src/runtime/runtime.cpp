#include "orvane_helper/runtime.hpp"

#include <sched.h>

#include <system_error>

#include "runtime/blocking_pool.hpp"
#include "runtime/library_thread.hpp"

namespace orvane {

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned worker_threads) {
  if (worker_threads == 0) worker_threads = available_processors();
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    runtime->main_ = std::make_unique<asio::io_context>(1);
    for (unsigned i = 0; i < worker_threads; ++i) {
      runtime->workers_.push_back(std::make_unique<asio::io_context>(1));
      runtime->keep_running_.emplace_back(runtime->workers_.back()->get_executor());
    }
    runtime->blocking_ = std::make_unique<BlockingPool>();
    for (auto& worker : runtime->workers_) {
      runtime->threads_.push_back(
          start_library_thread([context = worker.get()] { context->run(); }));
    }
  } catch (const std::system_error& failure) {
    return Error::from(failure.code());
  }
  return runtime;
}

asio::io_context& Runtime::next_worker() {
  unsigned turn = next_worker_.fetch_add(1, std::memory_order_relaxed);
  return *workers_[turn % workers_.size()];
}

Runtime::~Runtime() {
  stop();
  // Destroying the contexts destroys every task still alive without resuming it, which closes
  // its sockets.
  workers_.clear();
  main_.reset();
}

void Runtime::stop() {
  keep_running_.clear();
  for (auto& worker : workers_) worker->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // Not a wait for lookups still running: the pool destroys their completions now, while the
  // contexts they belong to exist, and leaves the calls to end with the process.
  if (blocking_) blocking_->shutdown();
}

}  // namespace orvane
