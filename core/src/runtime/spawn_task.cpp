#include "orvane_helper/spawn_task.hpp"

#include <string>

#include "orvane_helper/console.hpp"
#include "orvane_helper/exception_error.hpp"

namespace orvane {

void report_task_failure(TaskName name, const std::exception_ptr& thrown) {
  const std::string reason = error_from_exception(thrown).text();
  // Fixed texts (see console.hpp).
  switch (name.kind) {
    case TaskKind::connection:
      console::err_line("Error serving connection: " + reason);
      return;
    case TaskKind::relay:
      console::err_line("Error in relay on port " + std::to_string(name.port) + ": " + reason);
      return;
    case TaskKind::idle_exit:
      console::err_line("Error in idle exit: " + reason);
      return;
    case TaskKind::signal_watcher:
      console::err_line("Error in signal watcher: " + reason);
      return;
  }
}

}  // namespace orvane
