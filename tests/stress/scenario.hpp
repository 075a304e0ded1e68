// What the scenarios of the stress suite share: settings, the report of one scenario (one line of
// figures, plus its failures), target listeners, and the common checks on the helper child.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control_client.hpp"
#include "helper_child.hpp"

namespace orvane::stress {

struct Settings {
  bool quick = false;      // the short form: seconds per scenario, smaller counts
  bool sanitized = false;  // the helper is a sanitizer build (see memory_checked())
  std::string binary;
  std::uint64_t seed = 1;
  std::chrono::seconds port_wait{120};
  // This run is the suite run again inside a network and mount namespace of its own (see
  // run_in_private_namespace).
  bool in_private_namespace = false;

  // Resident memory is compared against a tolerance only for a binary without sanitizers: the
  // address sanitizer holds freed memory in a quarantine of up to 256 MiB on purpose and never
  // returns it, so a sanitizer build's resident size says nothing about leaks. Its leak checker
  // runs at exit instead, and every scenario requires exit status 0 after SIGTERM.
  bool memory_checked() const { return !sanitized; }
};

// Failures and figures of one scenario. Thread-safe.
class Report {
 public:
  explicit Report(std::string name) : name_(std::move(name)) {}
  void fail(const std::string& what);
  bool check(bool ok, const std::string& what) {
    if (!ok) fail(what);
    return ok;
  }
  void figure(const std::string& text);
  bool passed() const;
  // The scenario's one line on standard output; its failures (at most 20) on standard error.
  void print() const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  mutable std::mutex lock_;
  std::vector<std::string> figures_;
  std::vector<std::string> failures_;
  long failure_count_ = 0;
};

// A listener on a free 127.0.0.x:8083 for relay targets (addresses other people hold are
// skipped); nullopt when none is free.
struct TargetListener {
  std::string address;
  Fd fd;
};
std::optional<TargetListener> open_target_listener(int backlog = 4096);

// How the helper's allocator is set up for a scenario.
enum class Allocator {
  standard,
  // One malloc arena (MALLOC_ARENA_MAX=1) for scenarios that compare resident memory. With an
  // arena per worker thread, a block freed on another thread than the one that allocated it goes
  // back to its own arena, and where the freed blocks of a round of connections end up, and how
  // much of each arena stays resident, varies from round to round by about the size of the whole
  // round (measured: 1,000 stalled connections closed, then 6 to 11 MiB resident after each of 12
  // identical rounds, no trend). With one arena the level after each round settles within a few
  // rounds (10.1, 11.9, 12.2, 12.3, 12.4, 12.4 MiB) and stays, so a leak shows as a steady rise.
  one_arena,
};

// Starts the helper for a scenario; nullptr (and a failure) when it cannot start.
// With `stdout_unread`, standard output is a pipe of `stdout_pipe_size` bytes (0: the default)
// that nobody reads until HelperProcess::hold_stdout(false).
std::unique_ptr<HelperChild> start_helper(const Settings& settings, Report& report,
                                          std::optional<unsigned long> open_files = std::nullopt,
                                          Allocator allocator = Allocator::standard,
                                          bool stdout_unread = false, int stdout_pipe_size = 0);

// Runs the current scenario in the suite run again as a child of its own in new network and mount
// namespaces (which needs root), and takes its figures and failures into `report`. The child's
// loopback has nobody else on it: the scenario may listen on any address and port there, and bind
// files over system ones, without touching the machine's.
void run_in_private_namespace(const Settings& settings, Report& report);
// In the child: enters the namespaces and brings its loopback up; an empty string, or what failed.
std::string enter_private_namespace();

// POST "/wsproxy" for `host` on `control` (opened when closed); the granted port, or 0 with the
// reason in `error`. The answer must be exactly a grant.
int request_relay(ControlClient& control, std::string_view host, std::string* error,
                  std::chrono::milliseconds timeout = 10000ms, bool close = false);

// What every scenario checks at its end: descriptors back to `fds_before` exactly (waiting up to
// `settle`), the helper still running, then SIGTERM with exit status 0 and the shutdown line,
// and no console line of an unexpected kind. Relay lines must number `relays` each (-1: not
// counted). Serving errors are allowed only when `serving_errors_allowed`; the lines of a
// descriptor shortage ("Error accepting connection", "Error opening relay port") only when
// `accept_errors_allowed`.
void check_fds_back(HelperChild& child, Report& report, long fds_before,
                    std::chrono::milliseconds settle = 15000ms);
void finish_helper(HelperChild& child, Report& report, long relays, bool serving_errors_allowed,
                   bool accept_errors_allowed = false);

// Percentile of a sample (sorted in place); 0 for an empty one.
double percentile(std::vector<double>& sample, double fraction);
std::string mib(std::uint64_t bytes);
std::string fixed(double value, int digits = 1);

}  // namespace orvane::stress
