#include "orvane_helper/spawn_task.hpp"

#include <string>

#include "console/lines.hpp"
#include "orvane_helper/console.hpp"
#include "orvane_helper/exception_error.hpp"

namespace orvane {

void report_task_failure(TaskName name, const std::exception_ptr& thrown) {
  const std::string reason = error_from_exception(thrown).text();
  switch (name.kind) {
    case TaskKind::connection:
      console::err_line(console::lines::error_serving_connection(reason));
      return;
    case TaskKind::relay:
      console::err_line(console::lines::error_in_relay(name.port, reason));
      return;
    case TaskKind::idle_exit:
      console::err_line(console::lines::error_in_idle_exit(reason));
      return;
    case TaskKind::signal_watcher:
      console::err_line(console::lines::error_in_signal_watcher(reason));
      return;
  }
}

}  // namespace orvane
