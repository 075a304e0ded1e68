// Rig: the set-up most scenarios start from. A listener on a free 127.0.0.x:8083 stands in for
// the relays' target, a Traffic plays both ends of every relayed connection through it, and a
// helper child runs with its descriptors settled.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "helper_child.hpp"
#include "scenario.hpp"
#include "traffic.hpp"

namespace orvane::stress {

struct RigOptions {
  int backlog = 128;                                       // of the target listener
  bool cut_is_expected = false;                            // see Traffic's constructor
  std::optional<unsigned long> open_files = std::nullopt;  // the helper's descriptor limit
  Allocator allocator = Allocator::standard;
};

struct Rig {
  explicit Rig(bool cut_is_expected) : traffic(cut_is_expected) {}

  // nullptr, with a failure in `report`, when no target address is free or the helper cannot
  // start. `what`, when not empty, names the part of the scenario in that failure.
  static std::unique_ptr<Rig> start(const Settings& settings, Report& report,
                                    const RigOptions& options = {}, const std::string& what = {});

  std::string host;  // the target listener's address: the host to ask relays for
  Traffic traffic;
  // After `traffic`, so that the helper is stopped before the other ends of its relays go.
  std::unique_ptr<HelperChild> child;
  long fds_start = 0;  // the helper's open descriptors once it has settled
};

}  // namespace orvane::stress
