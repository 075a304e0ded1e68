// orvane_stress: the stress and fault suite of the Orvane helper. Starts the built helper as a
// child process once per scenario, loads it over loopback only, checks every answer and every
// relayed byte, and measures the child through /proc/PID (resident memory, open descriptors).
//
//   orvane_stress [--quick] [--sanitized] [--helper PATH] [--seed N] [--only NAME[,NAME...]]
//                 [--port-wait SECONDS]
//
// (--inside-private-namespace is how the suite runs itself again for a scenario that needs a
// network and mount namespace of its own; see run_in_private_namespace.)
//
// Prints one line of figures per scenario ("PASS name: ..." or "FAIL name: ..."), the failures of
// a failed scenario on standard error, and exits with status 1 when any scenario failed (a helper
// line that is in no entry of the catalogue of console lines fails the scenario too). --quick
// is the short form run by CTest; --sanitized says the helper is a sanitizer build (resident
// memory is then reported, not compared). The helper's control port 45510 is fixed: before each
// start the suite waits (up to --port-wait, 120 s by default) until nobody listens on it.
// A watchdog ends the run (and the child) when it lasts longer than 10 minutes (5 quick).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "console_line_check.hpp"
#include "scenarios.hpp"

namespace {

using namespace orvane::stress;

struct Entry {
  const char* name;
  void (*run)(const Settings&, Report&);
};

const Entry kScenarios[] = {
    {"relay-cycles", scenario_relay_cycles},
    {"all-ports", scenario_all_ports},
    {"idle-connections", scenario_idle_connections},
    {"slow-reader", scenario_slow_reader},
    {"stalled-heads", scenario_stalled_heads},
    {"hostile-input", scenario_hostile_input},
    {"hostile-page", scenario_hostile_page},
    {"stop-and-console", scenario_stop_and_console},
    {"descriptor-exhaustion", scenario_descriptor_exhaustion},
    {"stop-under-load", scenario_stop_under_load},
};

void end_child_and_exit(int) {
  pid_t child = HelperChild::current();
  if (child > 0) ::kill(child, SIGKILL);
  ::_exit(2);
}

int usage() {
  std::fprintf(stderr,
               "usage: orvane_stress [--quick] [--sanitized] [--helper PATH] [--seed N] "
               "[--only NAME[,NAME...]] [--port-wait SECONDS]\nscenarios:");
  for (const auto& entry : kScenarios) std::fprintf(stderr, " %s", entry.name);
  std::fprintf(stderr, "\n");
  return 2;
}

// The scenario that runs: a helper line in no entry of the catalogue fails it. Set while the
// scenario's helper children live, whose reader threads report (Report is thread-safe).
std::atomic<Report*> scenario_running{nullptr};

struct ScenarioRunning {
  explicit ScenarioRunning(Report& report) { scenario_running = &report; }
  ~ScenarioRunning() { scenario_running = nullptr; }
  ScenarioRunning(const ScenarioRunning&) = delete;
  ScenarioRunning& operator=(const ScenarioRunning&) = delete;
};

void fail_scenario_running(std::string_view origin, orvane::console::lines::Stream printed_on,
                           std::string_view line) {
  const std::string what =
      std::string(origin) + " printed a line on " +
      (printed_on == orvane::console::lines::Stream::err ? "standard error" : "standard output") +
      " that is in no entry of the catalogue of console lines: " + std::string(line);
  if (Report* report = scenario_running.load()) {
    report->fail(what);
  } else {
    std::fprintf(stderr, "%s\n", what.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  settings.binary = ORVANE_HELPER_BINARY;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--quick")
      settings.quick = true;
    else if (arg == "--sanitized")
      settings.sanitized = true;
    else if (arg == "--helper" && has_value)
      settings.binary = argv[++i];
    else if (arg == "--seed" && has_value)
      settings.seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--only" && has_value)
      only = argv[++i];
    else if (arg == "--inside-private-namespace")
      settings.in_private_namespace = true;
    else if (arg == "--port-wait" && has_value)
      settings.port_wait = std::chrono::seconds(std::atol(argv[++i]));
    else
      return usage();
  }
  std::vector<const Entry*> chosen;
  std::stringstream names(only);
  for (std::string name; std::getline(names, name, ',');) {
    const Entry* found = nullptr;
    for (const auto& entry : kScenarios) found = name == entry.name ? &entry : found;
    if (!found) return usage();
    chosen.push_back(found);
  }
  if (only.empty()) {
    for (const auto& entry : kScenarios) chosen.push_back(&entry);
  }
  if (::access(settings.binary.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "orvane_stress: cannot run %s: %s\n", settings.binary.c_str(),
                 std::strerror(errno));
    return 2;
  }

  if (settings.in_private_namespace) {
    // Run again by run_in_private_namespace: ends with the run that started it, and enters its
    // namespaces while it still has one thread.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string failed = enter_private_namespace();
    if (!failed.empty()) {
      std::fprintf(stderr, "orvane_stress: cannot enter a namespace of its own: %s\n",
                   failed.c_str());
      return 2;
    }
  }

  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, end_child_and_exit);
  ::signal(SIGTERM, end_child_and_exit);
  ::signal(SIGHUP, end_child_and_exit);
  unsigned long open_files = raise_open_files_limit();

  const auto limit = settings.quick ? 5min : 10min;
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    std::fprintf(
        stderr, "orvane_stress: the run lasted longer than %ld minutes; stopping\n",
        static_cast<long>(std::chrono::duration_cast<std::chrono::minutes>(limit).count()));
    end_child_and_exit(0);
  }).detach();

  std::printf("orvane_stress: %s form, helper %s, seed %llu, open-files limit %lu\n",
              settings.quick ? "quick" : "full", settings.binary.c_str(),
              static_cast<unsigned long long>(settings.seed), open_files);
  std::fflush(stdout);
  auto start = Clock::now();
  int failed = 0;
  orvane::test::set_unlisted_line_reporter(&fail_scenario_running);
  for (const Entry* entry : chosen) {
    Report report(entry->name);
    const ScenarioRunning running(report);
    auto scenario_start = Clock::now();
    try {
      entry->run(settings, report);
    } catch (const std::exception& failure) {
      report.fail(std::string("the scenario stopped: ") + failure.what());
    }
    report.figure(fixed(seconds_since(scenario_start)) + " s in all");
    report.print();
    if (!report.passed()) ++failed;
  }
  std::printf("orvane_stress: %zu scenario(s), %d failed, %.0f s\n", chosen.size(), failed,
              seconds_since(start));
  return failed == 0 ? 0 : 1;
}
