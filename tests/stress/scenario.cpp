/*
 * Carries a stress scenario from set-up to verdict: it opens target listeners, starts a helper and
 * lets its descriptors settle, requests relays, and checks the helper at the end. What goes wrong
 * is collected in a Report, whose lock lets several threads add to it, and is printed in one go. A
 * scenario that needs a network of its own is run by starting this same program again; the outer
 * run then parses the inner Report's printed lines back into its own. Report::print() and
 * run_in_private_namespace() thus share a text format and have to change together.
 */
#include "scenario.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

namespace orvane::stress {

void Report::fail(const std::string& what) {
  std::lock_guard guard(lock_);
  ++failure_count_;
  // The count goes on past the stored texts: after 25 failures the report says 25 and lists the
  // first 20.
  if (failures_.size() < 20) failures_.push_back(what);
}

void Report::figure(const std::string& text) {
  std::lock_guard guard(lock_);
  figures_.push_back(text);
}

bool Report::passed() const {
  std::lock_guard guard(lock_);
  return failure_count_ == 0;
}

void Report::print() const {
  std::lock_guard guard(lock_);
  // Reads failure_count_ directly: passed() would take lock_ a second time, which a std::mutex
  // does not allow on the same thread.
  std::string line = (failure_count_ == 0 ? "PASS " : "FAIL ") + name_ + ":";
  for (std::size_t i = 0; i < figures_.size(); ++i) line += (i == 0 ? " " : "; ") + figures_[i];
  if (failure_count_ > 0) line += "; " + std::to_string(failure_count_) + " failure(s)";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  for (const auto& failure : failures_)
    std::fprintf(stderr, "  %s: %s\n", name_.c_str(), failure.c_str());
  std::fflush(stderr);
}

std::optional<TargetListener> open_target_listener(int backlog) {
  // 127.0.0.150 and up first: lower addresses are the usual choice of tests run by hand.
  static int next = 150;
  // The static counter goes on where the last call stopped, so successive listeners get different
  // addresses. It runs from 150 to 250, then from 2 upwards; that is 249 addresses, so 250 tries
  // reach each of them at least once.
  for (int tries = 0; tries < 250; ++tries) {
    int host = next;
    next = next >= 250 ? 2 : next + 1;
    std::string address = "127.0.0." + std::to_string(host);
    Fd fd = listen_tcp(address, kTargetPort, backlog);
    if (fd.valid()) return TargetListener{address, std::move(fd)};
  }
  return std::nullopt;
}

std::unique_ptr<HelperChild> start_helper(const Settings& settings, Report& report,
                                          std::optional<unsigned long> open_files,
                                          Allocator allocator, bool stdout_unread,
                                          int stdout_pipe_size) {
  ChildOptions options;
  options.stdout_unread = stdout_unread;
  options.stdout_pipe_size = stdout_pipe_size;
  if (allocator == Allocator::one_arena) options.environment.push_back("MALLOC_ARENA_MAX=1");
  options.binary = settings.binary;
  options.open_files = open_files;
  options.port_wait = settings.port_wait;
  std::string error;
  auto child = HelperChild::start(options, &error);
  if (!child) {
    report.fail("cannot start the helper: " + error);
    return child;
  }
  // Some of the runtime's descriptors appear only after the listening line (a sanitizer build
  // is slow enough to show it): one request, then a count that holds still for 200 ms, is the
  // starting level.
  ControlClient first;
  // The answer is not checked: the request only serves to bring out late descriptors, and a
  // failure here does not fail the start.
  if (first.open(Clock::now() + 5s, &error)) first.exchange(kGetRoot, Clock::now() + 5s, &error);
  first.close();
  // No descriptor count is negative, so the first reading cannot match and at least two readings
  // 200 ms apart have to agree. If the count never holds still, the loop gives up after 3 s and
  // the child is returned all the same.
  long last = -2;
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    long now = child->open_fds();
    if (now == last) break;
    last = now;
    std::this_thread::sleep_for(200ms);
  }
  return child;
}

int request_relay(ControlClient& control, std::string_view host, std::string* error,
                  std::chrono::milliseconds timeout, bool close) {
  auto deadline = Clock::now() + timeout;
  // A control connection that an earlier failed exchange closed is opened again here, within the
  // same deadline as the exchange. The error pointer must not be null, because an answer that is
  // no grant is written through it.
  if (!control.is_open() && !control.open(deadline, error)) return 0;
  auto answer = control.exchange(relay_request(host, close), deadline, error);
  if (!answer) return 0;
  int port = granted_port(*answer);
  if (port == 0) *error = "not a grant: " + escape(answer->raw);
  return port;
}

void check_fds_back(HelperChild& child, Report& report, long fds_before,
                    std::chrono::milliseconds settle) {
  long fds_after = child.wait_fds(fds_before, settle);
  report.check(fds_after == fds_before, "open descriptors " + std::to_string(fds_after) +
                                            " after the load, " + std::to_string(fds_before) +
                                            " before");
}

void finish_helper(HelperChild& child, Report& report, long relays, bool serving_errors_allowed,
                   bool accept_errors_allowed) {
  if (!report.check(child.running(), "the helper is no longer running")) return;
  // The stop comes before the counts are read, so that lines printed while shutting down are
  // included.
  std::string stopped = child.stop();
  report.check(stopped.empty(), "stop: " + stopped);
  LineCounts counts = child.counts();
  if (relays >= 0) {
    report.check(counts.connected == relays && counts.disconnected == relays,
                 "relay lines: " + std::to_string(counts.connected) + " connected and " +
                     std::to_string(counts.disconnected) + " disconnected for " +
                     std::to_string(relays) + " relays");
  }
  report.check(counts.relay_errors == 0 && counts.unreachable == 0,
               std::to_string(counts.relay_errors) + " relay error and " +
                   std::to_string(counts.unreachable) + " unreachable-target lines");
  if (!serving_errors_allowed && counts.serving_errors > 0) {
    // The map has an entry whenever the counter is above zero: take_line() raises both under one
    // lock and always admits the first text. The example shown is the first in sort order, not the
    // earliest.
    auto texts = child.serving_error_texts();
    report.fail(std::to_string(counts.serving_errors) +
                " 'Error serving connection' lines, e.g. '" + texts.begin()->first + "'");
  }
  if (!accept_errors_allowed) {
    report.check(counts.accept_errors == 0,
                 std::to_string(counts.accept_errors) + " 'Error accepting connection' lines");
    report.check(counts.accepting_again == 0,
                 std::to_string(counts.accepting_again) + " 'Accepting connections again' lines");
    report.check(counts.relay_port_errors == 0,
                 std::to_string(counts.relay_port_errors) + " 'Error opening relay port' lines");
  }
  for (const auto& line : child.other_lines()) {
    // These two kinds were already judged by their counters above; reporting their samples too
    // would count them twice.
    if (line.find("Failed to reach") == std::string::npos &&
        line.find(" ended with error: ") == std::string::npos) {
      report.fail("unexpected console line: " + line);
    }
  }
}

void run_in_private_namespace(const Settings& settings, Report& report) {
  // Lack of root is noted as a figure, not a failure, so the scenario still passes for an ordinary
  // user.
  if (::geteuid() != 0) {
    report.figure("not run: needs root for a network and mount namespace of its own");
    return;
  }
  test::HelperProcessOptions options;
  char self[4096] = {};
  // readlink() writes no terminating zero, so the path is built from the returned length.
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    report.fail("cannot find this program: " + std::string(std::strerror(errno)));
    return;
  }
  options.binary.assign(self, static_cast<std::size_t>(length));
  options.prints_console_lines = false;
  // --only keeps the inner run to this one scenario, and the seed is passed on so that both runs
  // use the same one.
  options.arguments = {
      "--inside-private-namespace", "--only", report.name(), "--helper", settings.binary, "--seed",
      std::to_string(settings.seed)};
  if (settings.quick) options.arguments.push_back("--quick");
  if (settings.sanitized) options.arguments.push_back("--sanitized");
  test::HelperProcess inner(options);
  if (!report.check(inner.started(),
                    "cannot run the suite again: " + std::string(std::strerror(errno))))
    return;
  auto status = inner.wait_exit(std::chrono::minutes(8));
  if (!status) {
    report.fail("the run inside the namespace did not end within 8 minutes");
    return;
  }
  // Its one line of figures ("PASS name: a; b; 12.0 s in all") and its failures ("  name: ...").
  const std::string pass = "PASS " + report.name() + ": ", fail = "FAIL " + report.name() + ": ";
  bool line_seen = false;
  for (const auto& line : inner.out_lines()) {
    if (line.rfind(pass, 0) != 0 && line.rfind(fail, 0) != 0) continue;
    line_seen = true;
    // Its own time and failure count go: the outer run gives both.
    std::string figures = line.substr(pass.size());
    // The order matters, as print() puts the failure count last: "a; b; 12.0 s in all; 2
    // failure(s)" loses the count first, then the time, and leaves "a; b".
    for (std::string_view tail : {" failure(s)", " s in all"}) {
      auto cut = figures.rfind("; ");
      if (cut != std::string::npos && figures.size() >= tail.size() &&
          figures.compare(figures.size() - tail.size(), tail.size(), tail) == 0)
        figures.erase(cut);
    }
    report.figure("in a namespace of its own: " + figures);
  }
  const std::string prefix = "  " + report.name() + ": ";
  // Lines with the scenario's prefix become failures of the outer report. Other error output is
  // passed on only when no result line was seen, when it may be the only clue to what happened.
  for (const auto& line : inner.err_lines()) {
    if (line.rfind(prefix, 0) == 0)
      report.fail(line.substr(prefix.size()));
    else if (!line_seen)
      report.fail("inside: " + line);
  }
  report.check(line_seen && *status <= 1,
               "the run inside the namespace ended with status " + std::to_string(*status));
}

std::string enter_private_namespace() {
  // unshare() moves only the calling thread, and threads inherit the namespaces of their creator,
  // so this has to run before others are started.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return std::string("unshare: ") + std::strerror(errno);
  // Mounts made here stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  // The socket is only a handle for the interface requests below. A new network namespace starts
  // with its loopback down, and 127.0.0.x cannot be used until it is up.
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return "no loopback interface";
  // The flags are read first and written back with IFF_UP added, so the others keep their values.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0)
    return std::string("bringing the loopback up: ") + std::strerror(errno);
  return {};
}

double percentile(std::vector<double>& sample, double fraction) {
  if (sample.empty()) return 0;
  std::sort(sample.begin(), sample.end());
  // Nearest rank: for 5 values and a fraction of 0.5, ceil(2.5) is 3, which picks the third
  // smallest. The clamp lets a fraction of 0 give the smallest value and keeps 1 or more within
  // the sample.
  auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sample.size())));
  index = std::clamp<std::size_t>(index, 1, sample.size()) - 1;
  return sample[index];
}

std::string mib(std::uint64_t bytes) {
  // With the default single digit, 1572864 bytes give "1.5 MiB".
  return fixed(static_cast<double>(bytes) / (1024.0 * 1024.0)) + " MiB";
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace orvane::stress
