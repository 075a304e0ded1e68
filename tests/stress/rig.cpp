/*
 * Builds a scenario's starting state in order of need: the target listener, the traffic that takes
 * over its descriptor, then the helper, whose settled descriptor count becomes the baseline.
 */
#include "rig.hpp"

#include <utility>

namespace orvane::stress {

std::unique_ptr<Rig> Rig::start(const Settings& settings, Report& report, const RigOptions& options,
                                const std::string& what) {
  auto target = open_target_listener(options.backlog);
  if (!target) {
    report.fail((what.empty() ? "" : what + ": ") + "no free 127.0.0.x:8083 for a target listener");
    return nullptr;
  }
  auto rig = std::make_unique<Rig>(options.cut_is_expected);
  rig->host = target->address;
  rig->traffic.add_target_listener(std::move(target->fd));
  rig->child = start_helper(settings, report, options.open_files, options.allocator);
  // start_helper() has already put the reason in the report.
  if (!rig->child) return nullptr;
  rig->fds_start = rig->child->open_fds();
  return rig;
}

}  // namespace orvane::stress
