// Backpressure: a relay whose reader does not read, and control connections that stop in the
// middle of a request head. Neither may make the helper's memory grow while it waits.
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "rig.hpp"
#include "scenarios.hpp"
#include "traffic.hpp"

namespace orvane::stress {
namespace {

// While a sender is held back, resident memory may grow this much above its level before. A relay
// holds one 8 KiB buffer per direction whatever the sender does; the rest of a stalled stream
// waits in the kernel's socket buffers, which are not part of the helper's resident memory.
constexpr long kStallGrowthKib = 1024;
// After the stalled connections close, memory may stay this much above the level after identical
// warm-up rounds (measured with one arena: the level after a round of 1,000 grows by 1.8 MiB,
// 0.3, 0.1, 0.08, 0.03, 0.01 MiB and then not at all). A leak of one connection's memory (about
// 3 KiB) would add 3 MiB per round.
constexpr long kRssToleranceKib = 1024;

// Runs `traffic` in short slices until neither stalled sender has made progress for `quiet`
// (or `longest` has passed), sampling the helper's resident memory; the highest sample.
long stall(Traffic& traffic, HelperChild& child, const std::vector<std::size_t>& pairs,
           std::chrono::milliseconds quiet, std::chrono::milliseconds longest) {
  auto sent = [&] {
    std::uint64_t total = 0;
    for (std::size_t pair : pairs)
      total += traffic.status(pair).up_sent + traffic.status(pair).down_sent;
    return total;
  };
  long highest = child.rss_kib();
  auto end = Clock::now() + longest;
  auto last_progress = Clock::now();
  std::uint64_t last = sent();
  while (Clock::now() < end && Clock::now() - last_progress < quiet) {
    traffic.run(Clock::now() + 100ms);
    highest = std::max(highest, child.rss_kib());
    if (sent() != last) {
      last = sent();
      last_progress = Clock::now();
    }
  }
  return highest;
}

std::size_t open_relay(Traffic& traffic, ControlClient& control, const std::string& host,
                       const PairPlan& plan, Report& report) {
  std::string error;
  int port = request_relay(control, host, &error);
  if (!report.check(port != 0, "relay request: " + error)) return SIZE_MAX;
  int code = 0;
  Fd client = connect_start("127.0.0.1", static_cast<std::uint16_t>(port), &code);
  if (!report.check(client.valid(), std::string("connect to the relay: ") + std::strerror(code)))
    return SIZE_MAX;
  return traffic.add_pair(std::move(client), plan);
}

// Where a head may stop: inside the request line, a field name, a field value, or after whole
// fields but before the empty line.
const std::string kHalfHeads[] = {
    "POST /wsp",
    "POST /wsproxy HTTP/1.1\r\nhost: 127.0.0.1:45510\r\ncontent-ty",
    "POST /wsproxy HTTP/1.1\r\nhost: 127.0.0.1:45510\r\ncontent-type: application/js",
    "GET / HTTP/1.1\r\nhost: 127.0.0.1:45510\r\naccept: */*\r\n",
    "GET /version HTTP/1.1\r\nuser-agent: stalled\r\n\r",
};

// Opens `count` connections that each send part of a head and stop; waits until the helper has
// them all.
bool open_stalled(HelperChild& child, long fds_before, std::vector<Fd>& into, int count,
                  Report& report) {
  constexpr int kBatch = 100;  // below the listener's backlog
  while (static_cast<int>(into.size()) < count) {
    int in_batch = std::min(kBatch, count - static_cast<int>(into.size()));
    for (int i = 0; i < in_batch; ++i) {
      int code = 0;
      Fd fd = connect_tcp("127.0.0.1", kControlPort, Clock::now() + 5s, &code);
      if (!report.check(fd.valid(), std::string("connect: ") + std::strerror(code))) return false;
      const std::string& half = kHalfHeads[into.size() % std::size(kHalfHeads)];
      if (!report.check(send_all(fd.get(), half, Clock::now() + 5s), "send of a half head failed"))
        return false;
      into.push_back(std::move(fd));
    }
    long expected = fds_before + static_cast<long>(into.size());
    if (!report.check(child.wait_fds(expected, 5000ms) == expected,
                      "the helper did not accept a batch of connections within 5 s")) {
      return false;
    }
  }
  return true;
}

bool root_answered() {
  ControlClient probe;
  std::string error;
  if (!probe.open(Clock::now() + 5s, &error)) return false;
  auto answer = probe.exchange(kGetRoot, Clock::now() + 5s, &error);
  return answer && mask_date(answer->raw) == expected_answer(200, kRootBody);
}

}  // namespace

void scenario_slow_reader(const Settings& settings, Report& report) {
  const std::uint64_t big = settings.quick ? 64ull << 20 : 1ull << 30;
  auto rig = Rig::start(settings, report, {.allocator = Allocator::one_arena});
  if (!rig) return;
  const std::string& host = rig->host;
  Traffic& traffic = rig->traffic;
  auto& child = rig->child;
  const long fds_start = rig->fds_start;
  ControlClient control;

  // Warm-up: two relays moving a few MiB each way.
  for (int i = 0; i < 2; ++i)
    open_relay(traffic, control, host, PairPlan{4 << 20, 4 << 20}, report);
  report.check(traffic.run(Clock::now() + 30s), "warm-up relays did not finish");
  traffic.clear_pairs();
  control.close();
  child->wait_fds(fds_start, 5000ms);
  const long rss_start = child->rss_kib();

  // The target sends `big` bytes to a client that reads nothing, and a client sends `big` bytes
  // to a target that reads nothing (after the tag).
  PairPlan down_plan{8, big, false, true};
  PairPlan up_plan{big, 0, true, false};
  std::size_t down = open_relay(traffic, control, host, down_plan, report);
  std::size_t up = open_relay(traffic, control, host, up_plan, report);
  control.close();
  if (down == SIZE_MAX || up == SIZE_MAX) return;
  auto stall_start = Clock::now();
  const long rss_highest = stall(traffic, *child, {down, up}, settings.quick ? 1000ms : 2000ms,
                                 settings.quick ? 5000ms : 10000ms);
  const double stall_seconds = seconds_since(stall_start);
  const std::uint64_t held_down = traffic.status(down).down_sent;
  const std::uint64_t held_up = traffic.status(up).up_sent;
  report.check(held_down < big && held_up < big,
               "the senders were not held back (" + std::to_string(held_down) + " and " +
                   std::to_string(held_up) + " of " + std::to_string(big) +
                   " bytes went out): nothing was tested");
  // A sanitizer's allocator keeps freed blocks in quarantine and its own shadow, so its resident
  // size says little about the helper's buffers (g++ 14's grows past the limit by itself).
  if (settings.memory_checked()) {
    report.check(rss_highest - rss_start < kStallGrowthKib,
                 "resident memory grew by " + std::to_string(rss_highest - rss_start) +
                     " KiB while the senders were held back (limit " +
                     std::to_string(kStallGrowthKib) + " KiB)");
  }

  // The readers start reading: every byte arrives, unaltered.
  auto drain_start = Clock::now();
  traffic.set_reading(down, true, true);
  traffic.set_reading(up, true, true);
  traffic.run(Clock::now() + (settings.quick ? 60s : 180s));
  const double drain_seconds = seconds_since(drain_start);
  for (std::size_t pair : {down, up}) {
    const PairStatus& status = traffic.status(pair);
    report.check(
        status.state == PairState::complete,
        std::string(pair == down ? "target-to-client" : "client-to-target") + " relay: " +
            (status.state == PairState::running
                 ? "unfinished (" + std::to_string(status.up_received + status.down_received) +
                       " bytes)"
                 : status.failure));
  }
  traffic.clear_pairs();
  check_fds_back(*child, report, fds_start);
  const long rss_after = child->rss_kib();
  finish_helper(*child, report, 4, false);

  report.figure("senders held at " + mib(held_down) + " (target to client) and " + mib(held_up) +
                " (client to target) of " + mib(big) + " for " + fixed(stall_seconds) + " s");
  report.figure("rss " + std::to_string(rss_start) + " KiB, highest while held +" +
                std::to_string(rss_highest - rss_start) + " KiB (limit +" +
                std::to_string(kStallGrowthKib) + "), after " + std::to_string(rss_after) +
                (settings.memory_checked() ? "" : " (not checked: sanitizer build)"));
  report.figure("then " + mib(2 * big) + " drained exact in " + fixed(drain_seconds) + " s");
}

void scenario_stalled_heads(const Settings& settings, Report& report) {
  const int count = settings.quick ? 200 : 1000;
  auto child = start_helper(settings, report, std::nullopt, Allocator::one_arena);
  if (!child) return;
  const long fds_start = child->open_fds();

  // Warm-up: rounds of the same number of stalled connections, closed again, until the
  // allocator has reached its working size (see Allocator::one_arena).
  constexpr int kWarmUpRounds = 4;
  const long rss_first = child->rss_kib();
  long rss_first_round = 0;  // with the first round's connections open: their cost
  for (int round = 1; round <= kWarmUpRounds; ++round) {
    std::vector<Fd> warm;
    if (!open_stalled(*child, fds_start, warm, count, report)) return;
    if (round == 1) {
      std::this_thread::sleep_for(200ms);
      rss_first_round = child->rss_kib();
    }
    warm.clear();
    child->wait_fds(fds_start, 10000ms);
    child->wait_counts([&](const LineCounts& c) { return c.serving_errors >= round * count; },
                       5000ms);
  }
  std::this_thread::sleep_for(200ms);
  const long rss_start = child->rss_kib();
  const long warm_lines = kWarmUpRounds * count;

  std::vector<Fd> stalled;
  if (!open_stalled(*child, fds_start, stalled, count, report)) return;
  std::this_thread::sleep_for(200ms);
  const long rss_stalled = child->rss_kib();

  // They stay stalled; the helper keeps answering others, and its memory stays where it is.
  const auto hold = settings.quick ? 1000ms : 3000ms;
  auto hold_end = Clock::now() + hold;
  long highest = rss_stalled, answered = 0, asked = 0;
  while (Clock::now() < hold_end) {
    ++asked;
    if (root_answered()) ++answered;
    highest = std::max(highest, child->rss_kib());
    std::this_thread::sleep_for(100ms);
  }
  report.check(answered == asked, std::to_string(asked - answered) + " of " +
                                      std::to_string(asked) +
                                      " GET / unanswered while the heads were stalled");
  report.check(highest - rss_stalled < kStallGrowthKib,
               "resident memory grew by " + std::to_string(highest - rss_stalled) +
                   " KiB while the heads were stalled (limit " + std::to_string(kStallGrowthKib) +
                   " KiB)");

  // Closing them ends each connection with one console line.
  stalled.clear();
  const long fds_after = child->wait_fds(fds_start, 15000ms);
  report.check(fds_after == fds_start, "open descriptors " + std::to_string(fds_after) +
                                           " after closing, " + std::to_string(fds_start) +
                                           " before");
  child->wait_counts([&](const LineCounts& c) { return c.serving_errors >= warm_lines + count; },
                     5000ms);
  // The helper gives freed memory back a second after its last connection has closed.
  long rss_after = child->rss_kib();
  for (auto settle_end = Clock::now() + 3000ms;
       rss_after - rss_start > kRssToleranceKib && Clock::now() < settle_end;) {
    std::this_thread::sleep_for(100ms);
    rss_after = child->rss_kib();
  }
  if (settings.memory_checked()) {
    report.check(rss_after - rss_start <= kRssToleranceKib,
                 "resident memory " + std::to_string(rss_after) + " KiB after closing, " +
                     std::to_string(rss_start) + " KiB before (tolerance " +
                     std::to_string(kRssToleranceKib) + " KiB)");
  }
  LineCounts counts = child->counts();
  auto texts = child->serving_error_texts();
  report.check(counts.serving_errors == warm_lines + count && texts.size() == 1 &&
                   texts.begin()->first == "connection closed before message completed",
               std::to_string(counts.serving_errors) + " 'Error serving connection' lines for " +
                   std::to_string(warm_lines + count) + " connections closed mid-head");
  finish_helper(*child, report, 0, true);

  report.figure(std::to_string(count) + " connections stalled mid-head for " +
                fixed(std::chrono::duration<double>(hold).count()) + " s, " +
                std::to_string(answered) + "/" + std::to_string(asked) +
                " GET / answered meanwhile");
  report.figure(
      "first round " + fixed(static_cast<double>(rss_first_round - rss_first) / count, 1) +
      " KiB per stalled connection; after " + std::to_string(kWarmUpRounds) +
      " warm-up rounds rss " + std::to_string(rss_start) + " -> " + std::to_string(rss_stalled) +
      " KiB, highest while stalled +" + std::to_string(highest - rss_stalled) + " KiB (limit +" +
      std::to_string(kStallGrowthKib) + "), after closing " + std::to_string(rss_after) + " KiB" +
      (settings.memory_checked() ? "" : " (not compared: sanitizer build)"));
  report.figure("fds " + std::to_string(fds_start) + " -> " + std::to_string(fds_start + count) +
                " -> " + std::to_string(fds_after));
}

}  // namespace orvane::stress
