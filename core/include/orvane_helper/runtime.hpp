// Runtime: the asynchronous runtime of the process.
//
// The main context is driven by the thread that calls run_main (the process's initial thread) and
// runs the main task only, the accept loop included. The worker context is run by one thread per
// processor available to the process and runs every spawned task: connection tasks, relay tasks,
// the signal watcher. The blocking pool runs name lookups.
//
// stop() ends the worker threads, drops blocking work not yet started and waits for the running
// one; the destructor (after stop) destroys every task still alive without resuming it, which
// closes its sockets. This is the one header that brings Asio's io_context to its users.
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "orvane_helper/error.hpp"

namespace orvane {

class BlockingPool;

class Runtime {
 public:
  // Builds the contexts and starts the worker threads. `worker_threads` 0 means one per processor.
  static std::unique_ptr<Runtime> build(Error* error, unsigned worker_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& main_context() { return *main_; }
  asio::io_context& workers() { return *workers_; }
  BlockingPool& blocking_pool() { return *blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  void stop();

 private:
  Runtime() = default;

  std::unique_ptr<asio::io_context> main_;
  std::unique_ptr<asio::io_context> workers_;
  std::unique_ptr<BlockingPool> blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
};

// Processors available to this process (its CPU affinity), 1 when unknown.
unsigned available_processors();

}  // namespace orvane
