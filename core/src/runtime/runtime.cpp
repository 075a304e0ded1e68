#include "runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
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
  std::vector<std::thread> threads;
  std::atomic<unsigned> next_worker{0};
  std::unique_ptr<WorkerLoads> loads;
};

namespace {

// Which runtime's worker the calling thread is, for the moves of the connections it runs.
struct ThisWorker {
  WorkerLoads* loads = nullptr;
  std::vector<std::unique_ptr<asio::io_context>>* workers = nullptr;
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
  // The error of a thread that cannot be made names no step: it is named here.
  try {
    for (std::size_t i = 0; i < impl.workers.size(); ++i) {
      impl.threads.push_back(start_library_thread([&impl, i] {
        this_worker = ThisWorker{impl.loads.get(), &impl.workers, i};
        clockid_t clock;
        if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) impl.loads->set_clock(i, clock);
        impl.workers[i]->run();
      }));
    }
  } catch (const std::system_error& failure) {
    return Error::from(failure.code()).in_context("start a worker thread");
  }
  return runtime;
}

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

asio::io_context& Runtime::main_context() { return *impl_->main; }

asio::io_context& Runtime::next_worker() {
  unsigned turn = impl_->next_worker.fetch_add(1, std::memory_order_relaxed);
  return *impl_->workers[turn % impl_->workers.size()];
}

asio::io_context& Runtime::connection_worker() {
  Impl& impl = *impl_;
  if (impl.workers.size() == 1) return *impl.workers.front();
  return *impl.workers[placement::worker_for_connection(busy_figures(*impl.loads))];
}

asio::io_context* Runtime::connection_move() {
  const ThisWorker& here = this_worker;
  if (here.loads == nullptr || here.workers->size() < 2) return nullptr;
  auto target = placement::move_for_connection(busy_figures(*here.loads), here.index);
  if (!target || !here.loads->take_move(here.index, *target)) return nullptr;
  return (*here.workers)[*target].get();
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
  impl_->keep_running.clear();
  for (auto& worker : impl_->workers) worker->stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  // Not a wait for lookups still running: the pool destroys their completions now, while the
  // contexts they belong to exist, and leaves the calls to end with the process.
  if (impl_->blocking) impl_->blocking->shutdown();
}

namespace detail {

BlockingPool& RuntimeAccess::blocking_pool(Runtime& runtime) { return *runtime.impl_->blocking; }

}  // namespace detail

}  // namespace orvane
