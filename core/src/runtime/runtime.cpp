#include "orvane_helper/runtime.hpp"

#include <sched.h>

#include <system_error>

#include "runtime/blocking_pool.hpp"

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

std::unique_ptr<Runtime> Runtime::build(Error* error, unsigned worker_threads) {
  if (worker_threads == 0) worker_threads = available_processors();
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    runtime->main_ = std::make_unique<asio::io_context>(1);
    runtime->workers_ = std::make_unique<asio::io_context>(static_cast<int>(worker_threads));
    runtime->blocking_ = std::make_unique<BlockingPool>();
    runtime->keep_running_.emplace(runtime->workers_->get_executor());
    for (unsigned i = 0; i < worker_threads; ++i) {
      runtime->threads_.emplace_back([context = runtime->workers_.get()] { context->run(); });
    }
  } catch (const std::system_error& failure) {
    int code = failure.code().value();
    *error = failure.code().category() == std::system_category() && code != 0
                 ? Error::system(code)
                 : Error::fixed(failure.what());
    return nullptr;
  }
  return runtime;
}

Runtime::~Runtime() {
  stop();
  // Destroying the contexts destroys every task still alive without resuming it, which closes
  // its sockets.
  workers_.reset();
  main_.reset();
}

void Runtime::stop() {
  if (workers_) {
    keep_running_.reset();
    workers_->stop();
  }
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // Lookups still running finish here; their completions land in the stopped worker context and
  // are destroyed with it.
  if (blocking_) blocking_->shutdown();
}

}  // namespace orvane
