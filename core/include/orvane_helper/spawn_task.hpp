// spawn_task: the one way a task is started (a control connection, a relay, the idle exit, the
// signal watcher), with one failure policy. Errors are values here, so an exception escaping a
// task is a fault: it is reported on standard error with the task's name, REASON read by
// error_from_exception (console/lines.hpp: "Error serving connection: REASON", "Error in relay on
// port N: REASON", "Error in idle exit: REASON", "Error in signal watcher: REASON"). The process
// goes on. Only the control server's outcome ends the helper (orvane_helper/helper.hpp), which
// starts that task itself.
//
// What a task holds (a share, its place in the activity count, a relay's registry entry) lives in
// its own frame, in the objects it was given: it goes when the task ends, however it ends, or when
// the task is destroyed unfinished with its context at a stop. The completion keeps only the name.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <cstdint>
#include <exception>
#include <utility>

namespace orvane {

// Which task it is, for its failure line; `port` is a relay's. Four bytes beside what the task
// holds: every live relay and connection keeps one.
enum class TaskKind : std::uint8_t { connection, relay, idle_exit, signal_watcher };
struct TaskName {
  TaskKind kind;
  std::uint16_t port = 0;
};

// Writes the task's failure line on standard error. `thrown` must not be null.
void report_task_failure(TaskName name, const std::exception_ptr& thrown);

// `where`: an execution context or an executor, as for asio::co_spawn.
template <typename Where>
void spawn_task(Where&& where, TaskName name, asio::awaitable<void> task) {
  asio::co_spawn(std::forward<Where>(where), std::move(task),
                 [name](const std::exception_ptr& thrown) {
                   if (thrown) report_task_failure(name, thrown);
                 });
}

}  // namespace orvane
