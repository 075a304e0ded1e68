// Runtime: the asynchronous runtime of the process.
//
// The main context is driven by the process's initial thread and runs the main task (the accept
// loop included) and the idle exit's timer task that serve starts beside it, nothing else. Spawned
// tasks (connection tasks, relay tasks, the signal watcher) run on the worker contexts: one per
// processor available to the process, each run by a thread of its own, which starts when work is
// first placed on that worker (the first worker's at once). This is the library's one
// rule of serialisation: each worker context has exactly one thread, so a task that stays on its
// worker never runs on two threads at once, the handlers of one task (and the coroutines it runs
// side by side) never run at once, and none of them takes a strand or a lock for that; a wake-up
// never hands work from one thread to another either. The blocking pool runs name lookups.
//
// Where work goes follows the load, not the turn: a sleeping worker woken for each request costs
// more than the request, so control connections pack onto as few workers as keep up with them
// (connection_worker, and connection_move at a request boundary; runtime/placement_policy.hpp),
// while relays, each able to keep a processor busy by itself, are dealt out in turn (next_worker)
// so that many copying at once spread over the processors.
//
// Every thread the library starts (workers, blocking pool, console writers, memory trimmer) blocks
// SIGTERM and SIGINT, so they reach only the program's own threads: a program that ends its
// handling of them can keep a late one pending by blocking it in its own threads first.
//
// stop() ends the worker threads and drops blocking work: jobs not yet started, and the completions
// of those still running, which are never waited for (a resolver may never answer); the destructor
// (after stop) destroys every task still alive without resuming it, which closes its sockets. The
// library's own: the program reaches its workers through Helper.
#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>

#include "orvane_helper/error.hpp"

namespace orvane {

namespace detail {
struct RuntimeAccess;  // the library's way to the blocking pool
}  // namespace detail

class Runtime {
 public:
  // Builds the contexts and starts the first worker's thread. `worker_threads` 0 means one per
  // processor.
  static Result<std::unique_ptr<Runtime>> build(unsigned worker_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& main_context();
  // The worker context for a new task: each call gives the next one in turn. Thread-safe.
  asio::io_context& next_worker();
  // A worker's context, whether or not its thread has started: for setting up what belongs to
  // it (its reactor), never for a task.
  asio::io_context& worker(unsigned index);
  // The worker context for a new control connection: the first, in a fixed order, with headroom.
  // Thread-safe.
  asio::io_context& connection_worker();
  // For a control connection at a request boundary, called on its worker's thread: the worker it
  // should move to, or nullptr to stay (also on any thread that is not a worker of a runtime).
  static asio::io_context* connection_move();
  unsigned worker_count() const;

  void stop();

 private:
  friend struct detail::RuntimeAccess;
  struct Impl;  // runtime.cpp

  Runtime();
  std::thread start_worker_thread(std::size_t index);
  // The worker's context with its thread running, started now if need be; the first worker's
  // when it cannot be started or the runtime has stopped.
  asio::io_context& running_worker(std::size_t index);

  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
