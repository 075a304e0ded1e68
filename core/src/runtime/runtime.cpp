#include "runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "orvane_helper/exception_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/library_thread.hpp"
#include "runtime/placement_policy.hpp"
#include "runtime/runtime_access.hpp"
#include "runtime/worker_loads.hpp"

namespace orvane {

namespace {

// Processors available to this process (its CPU affinity), 1 when unknown.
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

}  // namespace

struct Runtime::Impl {
  std::unique_ptr<asio::io_context> main;
  std::vector<std::unique_ptr<asio::io_context>> workers;
  std::unique_ptr<BlockingPool> blocking;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  // One slot per worker, joinable once its thread has started: a worker's thread starts when
  // work is first placed on it, so a helper that never needs more than one or two keeps no more.
  std::vector<std::thread> threads;
  std::unique_ptr<std::atomic<bool>[]> running;
  std::mutex starting;  // guards threads and stopped
  bool stopped = false;
  std::atomic<unsigned> next_worker{0};
  std::unique_ptr<WorkerLoads> loads;
};

namespace {

// Which runtime's worker the calling thread is, for the moves of the connections it runs.
struct ThisWorker {
  Runtime* runtime = nullptr;
  std::size_t index = 0;
};
thread_local ThisWorker this_worker;

// The figures a placement reads, one area per thread: no allocation per placement.
std::span<double> busy_figures(WorkerLoads& loads) {
  thread_local std::vector<double> figures;
  figures.resize(loads.size());
  loads.busy(figures);
  return figures;
}

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned worker_threads) {
  if (worker_threads == 0) worker_threads = available_processors();
  std::unique_ptr<Runtime> runtime(new Runtime());
  Impl& impl = *runtime->impl_;
  try {
    impl.main = std::make_unique<asio::io_context>(1);
    for (unsigned i = 0; i < worker_threads; ++i) {
      impl.workers.push_back(std::make_unique<asio::io_context>(1));
      impl.keep_running.emplace_back(impl.workers.back()->get_executor());
    }
    impl.blocking = std::make_unique<BlockingPool>();
    impl.loads = std::make_unique<WorkerLoads>(worker_threads);
  } catch (const std::system_error& failure) {
    return error_from_system_error(failure);
  }
  impl.threads.resize(worker_threads);
  impl.running = std::make_unique<std::atomic<bool>[]>(worker_threads);
  // The first worker runs from the start: the others start as work reaches them, and when one
  // cannot, the first takes its work. The error of a thread that cannot be made names no step:
  // it is named here.
  try {
    impl.threads[0] = runtime->start_worker_thread(0);
    impl.running[0].store(true, std::memory_order_release);
  } catch (const std::system_error& failure) {
    return Error::from(failure.code()).in_context("start a worker thread");
  }
  return runtime;
}

std::thread Runtime::start_worker_thread(std::size_t index) {
  return start_library_thread([this, index] {
    this_worker = ThisWorker{this, index};
    clockid_t clock;
    if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) {
      impl_->loads->set_clock(index, clock);
    }
    impl_->workers[index]->run();
  });
}

asio::io_context& Runtime::running_worker(std::size_t index) {
  Impl& impl = *impl_;
  if (!impl.running[index].load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(impl.starting);
    if (!impl.running[index].load(std::memory_order_relaxed)) {
      if (impl.stopped) return *impl.workers.front();
      try {
        impl.threads[index] = start_worker_thread(index);
      } catch (const std::system_error&) {
        return *impl.workers.front();
      }
      impl.running[index].store(true, std::memory_order_release);
    }
  }
  return *impl.workers[index];
}

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

asio::io_context& Runtime::main_context() { return *impl_->main; }

asio::io_context& Runtime::next_worker() {
  unsigned turn = impl_->next_worker.fetch_add(1, std::memory_order_relaxed);
  return running_worker(turn % impl_->workers.size());
}

asio::io_context& Runtime::worker(unsigned index) { return *impl_->workers[index]; }

asio::io_context& Runtime::connection_worker() {
  Impl& impl = *impl_;
  if (impl.workers.size() == 1) return *impl.workers.front();
  return running_worker(placement::worker_for_connection(busy_figures(*impl.loads)));
}

asio::io_context* Runtime::connection_move() {
  const ThisWorker& here = this_worker;
  if (here.runtime == nullptr) return nullptr;
  Impl& impl = *here.runtime->impl_;
  if (impl.workers.size() < 2) return nullptr;
  // After every response: most find their worker between the marks, and read one figure.
  WorkerLoads& loads = *impl.loads;
  loads.refresh();
  if (!placement::may_move_from(loads.last_busy(here.index))) return nullptr;
  auto target = placement::move_for_connection(busy_figures(loads), here.index);
  if (!target || !loads.take_move(here.index, *target)) return nullptr;
  asio::io_context& chosen = here.runtime->running_worker(*target);
  return &chosen == impl.workers[here.index].get() ? nullptr : &chosen;
}

unsigned Runtime::worker_count() const { return static_cast<unsigned>(impl_->workers.size()); }

Runtime::~Runtime() {
  stop();
  // Destroying the contexts destroys every task still alive without resuming it, which closes
  // its sockets.
  impl_->workers.clear();
  impl_->main.reset();
}

void Runtime::stop() {
  {
    // No thread starts after this.
    std::lock_guard<std::mutex> lock(impl_->starting);
    impl_->stopped = true;
  }
  impl_->keep_running.clear();
  for (auto& worker : impl_->workers) worker->stop();
  for (auto& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
  // Not a wait for lookups still running: the pool destroys their completions now, while the
  // contexts they belong to exist, and leaves the calls to end with the process.
  if (impl_->blocking) impl_->blocking->shutdown();
}

namespace detail {

BlockingPool& RuntimeAccess::blocking_pool(Runtime& runtime) { return *runtime.impl_->blocking; }

}  // namespace detail

}  // namespace orvane
