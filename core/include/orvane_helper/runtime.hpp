// Runtime: the asynchronous runtime of the process.
//
// The main context is driven by the process's initial thread and runs the main task (the accept
// loop included) and the idle exit's timer task that serve starts beside it, nothing else. Spawned
// tasks (connection tasks, relay tasks, the signal watcher) run on the worker contexts: one per
// processor available to the process, each run by a thread of its own. A new task goes to the next
// worker context in turn and stays there, so a task never runs on two threads at once and a wake-up
// never has to hand work from one thread to another: the thread that waited for a socket is the one
// that carries on with it. This is the library's one rule of serialisation: each worker context
// has exactly one thread, so the handlers of one task (and the coroutines it runs side by side)
// never run at once, and none of them takes a strand or a lock for that. The blocking pool runs
// name lookups.
//
// Every thread the library starts (workers, blocking pool, console writers, memory trimmer) blocks
// SIGTERM and SIGINT, so they reach only the program's own threads: a program that ends its
// handling of them can keep a late one pending by blocking it in its own threads first.
//
// stop() ends the worker threads and drops blocking work: jobs not yet started, and the completions
// of those still running, which are never waited for (a resolver may never answer); the destructor
// (after stop) destroys every task still alive without resuming it, which closes its sockets. This
// is the one header that brings Asio's io_context to its users.
#pragma once

#include <asio/io_context.hpp>
#include <memory>

#include "orvane_helper/error.hpp"

namespace orvane {

namespace detail {
struct RuntimeAccess;  // the library's way to the blocking pool
}  // namespace detail

class Runtime {
 public:
  // Builds the contexts and starts the worker threads. `worker_threads` 0 means one per processor.
  static Result<std::unique_ptr<Runtime>> build(unsigned worker_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& main_context();
  // The worker context for a new task: each call gives the next one in turn. Thread-safe.
  asio::io_context& next_worker();
  unsigned worker_count() const;

  void stop();

 private:
  friend struct detail::RuntimeAccess;
  struct Impl;  // runtime.cpp

  Runtime();

  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
