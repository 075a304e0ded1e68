// The scenarios of the stress suite; each runs against a helper child of its own and fills its
// report.
#pragma once

#include "scenario.hpp"

namespace orvane::stress {

void scenario_relay_cycles(const Settings& settings, Report& report);
void scenario_all_ports(const Settings& settings, Report& report);
void scenario_idle_connections(const Settings& settings, Report& report);
void scenario_slow_reader(const Settings& settings, Report& report);
void scenario_stalled_heads(const Settings& settings, Report& report);
void scenario_hostile_input(const Settings& settings, Report& report);
void scenario_hostile_page(const Settings& settings, Report& report);
void scenario_stop_and_console(const Settings& settings, Report& report);
void scenario_descriptor_exhaustion(const Settings& settings, Report& report);
void scenario_stop_under_load(const Settings& settings, Report& report);

}  // namespace orvane::stress
