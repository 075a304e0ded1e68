// Hostile pages: what one page (or local program) can make the helper spend in memory and CPU.
// Each case runs against a fresh helper and puts its figure and its goal on the scenario's line:
//   body     one POST "/wsproxy" whose body is huge: resident memory grows by less than 8 MiB, and
//            the answer is still the right grant;
//   heads    many connections each holding 400 KB of a head that never ends: resident memory stays
//            under 96 MiB, and GET "/" on a new connection is still answered at once;
//   burst    thousands of connections that each make one request, then close: five seconds later
//            resident memory is back within twice its idle figure plus 2 MiB;
//   trickle  300 KB of empty lines, then one line end every half millisecond: the helper's CPU
//            time for 3 s of it stays under 0.2 s.
// Resident memory goals are compared only for a binary without sanitizers (Settings), and so is
// the CPU goal (the sanitizers multiply the cost of every byte parsed). Whatever a case measures,
// it stops loading the helper once its resident memory passes 256 MiB, so a helper that keeps what
// it is sent fails the case without taking a shared machine's memory.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "rig.hpp"
#include "scenarios.hpp"
#include "traffic.hpp"

namespace orvane::stress {
namespace {

constexpr long kBodyGrowthGoalKib = 8 * 1024;
constexpr long kHeldHeadsGoalKib = 96 * 1024;
constexpr double kTrickleCpuGoalSeconds = 0.2;  // for 3 s of trickling
constexpr long kRunawayKib = 256 * 1024;
constexpr std::size_t kHeadBytes = 400 * 1000;
constexpr std::size_t kEmptyLineBytes = 300 * 1000;

struct Sizes {
  std::uint64_t body_bytes;
  int held_heads;
  int burst;
  std::chrono::milliseconds trickle;
};

std::string kib_text(long kib) { return fixed(static_cast<double>(kib) / 1024.0) + " MiB"; }

// Samples the child's resident memory every 10 ms while it lives; `runaway` is set once it passes
// `limit_kib`.
class MemoryWatch {
 public:
  MemoryWatch(HelperChild& child, long limit_kib) {
    thread_ = std::thread([this, &child, limit_kib] {
      while (!stop_) {
        long rss = child.rss_kib();
        if (rss > limit_kib) runaway = true;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~MemoryWatch() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<bool> runaway{false};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits until the child's CPU time stands still for 300 ms; the seconds that took, -1 on timeout.
double wait_until_idle(HelperChild& child, std::chrono::seconds timeout) {
  auto start = Clock::now();
  double last = child.cpu_seconds();
  int still = 0;
  while (Clock::now() - start < timeout) {
    std::this_thread::sleep_for(100ms);
    const double now = child.cpu_seconds();
    still = now - last < 0.005 ? still + 1 : 0;
    last = now;
    if (still == 3) return seconds_since(start);
  }
  return -1;
}

// One relay request whose body is `total` bytes: the host, then a string member of padding that
// the reader must skip. Sent in 1 MiB pieces; the answer must be exactly a grant, and the relay it
// grants must carry a connection to the target.
void body_case(const Settings& settings, const Sizes& sizes, Report& report) {
  auto rig = Rig::start(settings, report, {.backlog = 16}, "body");
  if (!rig) return;
  Traffic& traffic = rig->traffic;
  const std::string& host = rig->host;
  auto& child = rig->child;
  const long rss_before = child->rss_kib();
  child->process().reset_peak_rss();

  const std::string opening = "{\"host\": \"" + host + "\", \"padding\": \"";
  const std::string closing = "\"}";
  const std::uint64_t padding = sizes.body_bytes - opening.size() - closing.size();
  ControlClient control;
  std::string error;
  if (!report.check(control.open(Clock::now() + 5s, &error), "body: " + error)) return;
  const std::string head =
      "POST /wsproxy HTTP/1.1\r\nhost: 127.0.0.1:45510\r\ncontent-type: text/plain\r\n"
      "content-length: " +
      std::to_string(sizes.body_bytes) + "\r\n\r\n";
  const std::string piece(1 << 20, 'a');
  std::uint64_t sent = 0;
  bool stopped = false;
  auto start = Clock::now();
  {
    MemoryWatch watch(*child, rss_before + kRunawayKib);
    bool ok = send_all(control.fd(), head + opening, Clock::now() + 10s);
    while (ok && sent < padding) {
      if (watch.runaway) {
        stopped = true;
        break;
      }
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), padding - sent));
      ok = send_all(control.fd(), std::string_view(piece).substr(0, size), Clock::now() + 10s);
      if (ok) sent += size;
    }
    report.check(ok, "body: sending stopped after " + mib(sent) + " of padding");
  }
  const long peak = child->process().peak_rss_kib();
  const long growth = peak - rss_before;
  const double seconds = seconds_since(start);
  if (stopped) {
    report.fail("body: resident memory passed " + kib_text(rss_before + kRunawayKib) + " after " +
                mib(sent) + " of the body; the load was stopped");
  } else {
    // The closing bytes ride on the exchange, which reads the answer.
    auto answer = control.exchange(closing, Clock::now() + 10s, &error);
    const int port = answer ? granted_port(*answer) : 0;
    if (report.check(port != 0,
                     "body: the answer to a " + mib(sizes.body_bytes) +
                         " body is not a grant: " + (answer ? escape(answer->raw) : error))) {
      int code = 0;
      std::size_t pair =
          traffic.add_pair(connect_start("127.0.0.1", static_cast<std::uint16_t>(port), &code),
                           PairPlan{4096, 4096});
      traffic.run(Clock::now() + 10s);
      report.check(
          traffic.status(pair).state == PairState::complete,
          "body: the granted relay did not carry its bytes: " + traffic.status(pair).failure);
    }
  }
  if (settings.memory_checked()) {
    report.check(growth < kBodyGrowthGoalKib,
                 "body: resident memory grew by " + kib_text(growth) + " for a " +
                     mib(sizes.body_bytes) + " body (goal < " + kib_text(kBodyGrowthGoalKib) + ")");
  }
  control.close();
  finish_helper(*child, report, stopped ? -1 : 1, stopped);
  report.figure("body " + mib(sizes.body_bytes) + " in " + fixed(seconds) + " s: rss +" +
                kib_text(growth) + " (goal < " + kib_text(kBodyGrowthGoalKib) +
                (settings.memory_checked() ? "" : ", not checked: sanitizer build") + ")");
}

// Connections each sending 400 KB of a head that never ends, and holding it. A process-wide
// budget may refuse some of them with 431; what matters is the memory, and that a new connection
// is still served at once.
void heads_case(const Settings& settings, const Sizes& sizes, Report& report) {
  auto child = start_helper(settings, report);
  if (!child) return;
  const long fds_start = child->open_fds();
  const long rss_before = child->rss_kib();
  child->process().reset_peak_rss();
  const std::string head =
      "GET / HTTP/1.1\r\nhost: 127.0.0.1:45510\r\nx-fill: " + std::string(kHeadBytes - 45, 'h');
  std::vector<Fd> held;
  // Cut: the connection ended without a readable 431 (a close with unread bytes is a reset, which
  // may discard the answer).
  long refused = 0, cut = 0, failed = 0;
  bool stopped = false;
  const std::string too_large = "HTTP/1.1 431 ";
  auto load_deadline = Clock::now() + 120s;
  {
    MemoryWatch watch(*child, rss_before + kRunawayKib);
    for (int i = 0; i < sizes.held_heads && Clock::now() < load_deadline; ++i) {
      if (watch.runaway) {
        stopped = true;
        break;
      }
      int code = 0;
      Fd fd = connect_tcp("127.0.0.1", kControlPort, Clock::now() + 5s, &code);
      if (!fd.valid()) {
        ++failed;
        continue;
      }
      if (!send_all(fd.get(), head, Clock::now() + 2s)) {
        // Refused part way: the answer (431) and the close come instead of reading on.
        std::string answer;
        read_until_quiet(fd.get(), answer, 200ms, Clock::now() + 1s, 4096);
        if (answer.compare(0, too_large.size(), too_large) == 0) {
          ++refused;
        } else {
          ++cut;
        }
        continue;
      }
      held.push_back(std::move(fd));
    }
  }
  // The kernel takes the bytes faster than the helper reads them: the figures count once the
  // helper has caught up (its CPU time stands still).
  const double settle_seconds = wait_until_idle(*child, 60s);
  // Connections refused after their whole head was sent have an answer waiting.
  std::size_t still_held = 0;
  for (auto& fd : held) {
    std::string answer;
    read_until_quiet(fd.get(), answer, 1ms, Clock::now() + 50ms, 4096);
    if (answer.empty()) {
      ++still_held;
    } else if (answer.compare(0, too_large.size(), too_large) == 0) {
      ++refused;
    } else {
      ++cut;
    }
  }
  const long rss_held = child->rss_kib();
  const long peak = child->process().peak_rss_kib();

  // GET "/" on a new connection while the heads are held.
  const std::string root = expected_answer(200, kRootBody);
  auto probe_start = Clock::now();
  ControlClient probe;
  std::string error;
  std::optional<HttpResponse> answer;
  if (probe.open(probe_start + 5s, &error))
    answer = probe.exchange(kGetRoot, probe_start + 5s, &error);
  const double probe_ms = millis_between(probe_start, Clock::now());
  report.check(answer && mask_date(answer->raw) == root,
               "heads: GET / while the heads are held: " + (answer ? escape(answer->raw) : error));
  // "At once": well within what a page waits for, on a loaded machine.
  report.check(probe_ms < 1000, "heads: GET / took " + fixed(probe_ms) + " ms");
  report.check(!stopped, "heads: resident memory passed " + kib_text(rss_before + kRunawayKib) +
                             " after " + std::to_string(held.size() + refused + cut) +
                             " heads; the load was stopped");
  report.check(failed == 0, "heads: " + std::to_string(failed) + " connections not made");
  report.check(settle_seconds >= 0, "heads: the helper was still busy 60 s after the load");
  if (settings.memory_checked()) {
    report.check(peak < kHeldHeadsGoalKib, "heads: resident memory reached " + kib_text(peak) +
                                               " (goal < " + kib_text(kHeldHeadsGoalKib) + ")");
  }
  held.clear();
  probe.close();
  check_fds_back(*child, report, fds_start);
  finish_helper(*child, report, 0, true);
  report.figure("heads " + std::to_string(sizes.held_heads) +
                " x 400 KB: " + std::to_string(still_held) + " held, " + std::to_string(refused) +
                " refused with 431, " + std::to_string(cut) + " cut, settled " +
                fixed(settle_seconds) + " s after the load; rss peak " + kib_text(peak) +
                ", held " + kib_text(rss_held) + " (goal < " + kib_text(kHeldHeadsGoalKib) +
                (settings.memory_checked() ? "" : ", not checked: sanitizer build") +
                "); GET / in " + fixed(probe_ms, 2) + " ms");
}

// Thousands of connections open at once, each with one answered request, then all closed; the
// memory five seconds later against the idle figure.
void burst_case(const Settings& settings, const Sizes& sizes, Report& report) {
  auto child = start_helper(settings, report);
  if (!child) return;
  const long fds_start = child->open_fds();
  std::this_thread::sleep_for(500ms);
  const long rss_idle = child->rss_kib();
  const long goal = 2 * rss_idle + 2048;
  const std::string root = expected_answer(200, kRootBody);
  std::vector<Fd> open;
  long answered = 0;
  constexpr int kBatch = 100;
  auto start = Clock::now();
  while (static_cast<int>(open.size()) < sizes.burst && seconds_since(start) < 120) {
    std::vector<Fd> batch;
    for (int i = 0; i < kBatch && static_cast<int>(open.size() + batch.size()) < sizes.burst; ++i)
      batch.push_back(connect_start("127.0.0.1", kControlPort));
    for (auto& fd : batch) {
      if (!fd.valid() || !send_all(fd.get(), kGetRoot, Clock::now() + 5s)) continue;
    }
    for (auto& fd : batch) {
      if (fd.valid() &&
          mask_date(read_exact(fd.get(), unmasked_size(root), Clock::now() + 5s)) == root)
        ++answered;
      open.push_back(std::move(fd));
    }
  }
  const long rss_burst = child->rss_kib();
  open.clear();
  check_fds_back(*child, report, fds_start);
  std::this_thread::sleep_for(5s);
  const long rss_after = child->rss_kib();
  report.check(answered == sizes.burst, "burst: " + std::to_string(answered) + " of " +
                                            std::to_string(sizes.burst) + " requests answered");
  if (settings.memory_checked()) {
    report.check(rss_after <= goal, "burst: resident memory " + kib_text(rss_after) +
                                        " five seconds after the burst, idle " +
                                        kib_text(rss_idle) + " (goal <= " + kib_text(goal) + ")");
  }
  finish_helper(*child, report, 0, false);
  report.figure("burst " + std::to_string(sizes.burst) + " connections: rss idle " +
                kib_text(rss_idle) + ", during " + kib_text(rss_burst) + ", 5 s after " +
                kib_text(rss_after) + " (goal <= " + kib_text(goal) +
                (settings.memory_checked() ? "" : ", not checked: sanitizer build") + ")");
}

// 300 KB of empty lines, then one line end every half millisecond; then a request, which must be
// answered. The helper's CPU time over the trickle is the figure.
void trickle_case(const Settings& settings, const Sizes& sizes, Report& report) {
  auto child = start_helper(settings, report);
  if (!child) return;
  ControlClient control;
  std::string error;
  if (!report.check(control.open(Clock::now() + 5s, &error), "trickle: " + error)) return;
  std::string lines;
  while (lines.size() < kEmptyLineBytes) lines += "\r\n";
  report.check(send_all(control.fd(), lines, Clock::now() + 10s), "trickle: the empty lines");
  std::this_thread::sleep_for(100ms);
  const double cpu_before = child->cpu_seconds();
  auto start = Clock::now();
  long line_ends = 0;
  bool ok = true;
  while (ok && Clock::now() - start < sizes.trickle) {
    const auto due = start + std::chrono::microseconds(500) * line_ends;
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    ok = send_all(control.fd(), "\r\n", Clock::now() + 2s);
    ++line_ends;
  }
  const double cpu = child->cpu_seconds() - cpu_before;
  const double goal =
      kTrickleCpuGoalSeconds * std::chrono::duration<double>(sizes.trickle).count() / 3.0;
  report.check(ok,
               "trickle: the helper stopped taking line ends after " + std::to_string(line_ends));
  auto answer = control.exchange(kGetRoot, Clock::now() + 5s, &error);
  report.check(answer && mask_date(answer->raw) == expected_answer(200, kRootBody),
               "trickle: GET / after the empty lines: " + (answer ? escape(answer->raw) : error));
  if (!settings.sanitized) {
    report.check(cpu < goal, "trickle: " + fixed(cpu, 2) + " s of helper CPU (goal < " +
                                 fixed(goal, 2) + " s)");
  }
  control.close();
  finish_helper(*child, report, 0, false);
  report.figure("trickle " + std::to_string(line_ends) + " line ends in " +
                fixed(seconds_since(start)) + " s after " + std::to_string(lines.size() / 1000) +
                " KB of empty lines: helper CPU " + fixed(cpu, 2) + " s (goal < " + fixed(goal, 2) +
                " s" + (settings.sanitized ? ", not checked: sanitizer build" : "") + ")");
}

}  // namespace

void scenario_hostile_page(const Settings& settings, Report& report) {
  const Sizes sizes = settings.quick ? Sizes{64ull << 20, 200, 2000, 1000ms}
                                     : Sizes{1ull << 30, 1000, 10000, 3000ms};
  body_case(settings, sizes, report);
  heads_case(settings, sizes, report);
  burst_case(settings, sizes, report);
  trickle_case(settings, sizes, report);
}

}  // namespace orvane::stress
