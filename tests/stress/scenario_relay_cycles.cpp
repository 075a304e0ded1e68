// Relay cycles: many complete relays, a fixed number of clients at a time, every byte checked;
// afterwards the helper's descriptors are exactly where they started and its memory is back.
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "scenarios.hpp"
#include "traffic.hpp"

namespace orvane::stress {
namespace {

// Resident memory may end this much above its level after the warm-up. The warm-up runs the same
// mix of relays first, so the allocator's arenas (one per worker thread) and Asio's recycled
// operation memory have reached their working size before the baseline is taken; what is left is
// page-level noise of those arenas (freed chunks that sit between live ones are not given back).
// A leak of 16 bytes per relay would already cost 1.5 MiB over 100,000 relays, and anything the
// size of a copy buffer (8 KiB) per 1,000 relays 0.8 MiB.
constexpr long kRssToleranceKib = 1024;

struct Tally {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<std::uint64_t> verified{0};
  std::atomic<std::uint64_t> unknown_targets{0};
  std::atomic<bool> abort{false};
};

// One client of the load: its own target address, its own control connection (kept alive
// between requests, opened anew now and then) and its own Traffic.
class Worker {
 public:
  Worker(TargetListener target, std::uint64_t seed) : address_(target.address), rng_(seed) {
    traffic_.add_target_listener(std::move(target.fd));
  }

  void run(std::atomic<long>& next, long total, Tally& tally, Report& report) {
    for (;;) {
      long cycle = next.fetch_add(1);
      if (cycle >= total || tally.abort) break;
      if (one_cycle(cycle, tally, report)) {
        ++tally.done;
      } else if (++tally.failed >= 20) {
        tally.abort = true;
      }
    }
    control_.close();  // the helper's descriptors are compared once the load has ended
    tally.unknown_targets += traffic_.unknown_targets() - unknown_seen_;
    unknown_seen_ = traffic_.unknown_targets();
  }

 private:
  bool one_cycle(long cycle, Tally& tally, Report& report) {
    PairPlan plan;
    if (rng_() % 64 == 0) {  // now and then a stream far larger than the relay's buffers
      plan.up_bytes = 256 * 1024 + rng_() % 4096;
      plan.down_bytes = 256 * 1024 + rng_() % 4096;
    } else {
      plan.up_bytes = 64 + rng_() % 4033;
      plan.down_bytes = 64 + rng_() % 4033;
    }
    if (cycle % 16 == 0) control_.close();
    bool close = cycle % 32 == 0;
    std::string error;
    int port = request_relay(control_, address_, &error, 10000ms, close);
    if (port == 0) {
      report.fail("relay request " + std::to_string(cycle) + ": " + error);
      control_.close();
      return false;
    }
    int code = 0;
    Fd client = connect_start("127.0.0.1", static_cast<std::uint16_t>(port), &code);
    if (!client.valid()) {
      report.fail("connect to relay port " + std::to_string(port) + ": " + std::strerror(code));
      return false;
    }
    std::uint64_t verified_before = traffic_.bytes_verified();
    std::size_t pair = traffic_.add_pair(std::move(client), plan);
    traffic_.run(Clock::now() + 30s);
    PairStatus status = traffic_.status(pair);
    tally.verified += traffic_.bytes_verified() - verified_before;
    bool ok = status.state == PairState::complete;
    if (!ok) {
      std::string what = status.state == PairState::running
                             ? "unfinished after 30 s (up " + std::to_string(status.up_received) +
                                   "/" + std::to_string(plan.up_bytes) + ", down " +
                                   std::to_string(status.down_received) + "/" +
                                   std::to_string(plan.down_bytes) +
                                   (traffic_.attached(pair) ? ")" : ", the target never connected)")
                             : status.failure;
      report.fail("relay on port " + std::to_string(port) + ": " + what);
      traffic_.close_all();
    }
    traffic_.clear_pairs();
    return ok;
  }

  std::string address_;
  std::mt19937_64 rng_;
  Traffic traffic_;
  ControlClient control_;
  std::uint64_t unknown_seen_ = 0;
};

// Runs `total` cycles over the workers, one thread each; the seconds it took.
double run_cycles(std::vector<std::unique_ptr<Worker>>& workers, long total, Tally& tally,
                  Report& report) {
  std::atomic<long> next{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& worker : workers) {
    threads.emplace_back([&, w = worker.get()] { w->run(next, total, tally, report); });
  }
  for (auto& thread : threads) thread.join();
  return seconds_since(start);
}

}  // namespace

void scenario_relay_cycles(const Settings& settings, Report& report) {
  const long total = settings.quick ? 2000 : 100000;
  const long warm_up = settings.quick ? 300 : 5000;
  const int parallel = settings.quick ? 16 : 50;

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < parallel; ++i) {
    auto target = open_target_listener(128);
    if (!target) {
      report.fail("no free 127.0.0.x:8083 for a target listener");
      return;
    }
    workers.push_back(std::make_unique<Worker>(std::move(*target),
                                               settings.seed * 1000003 + static_cast<unsigned>(i)));
  }
  auto child = start_helper(settings, report, std::nullopt, Allocator::one_arena);
  if (!child) return;
  const long fds_start = child->open_fds();

  Tally warm_tally;
  run_cycles(workers, warm_up, warm_tally, report);
  report.check(warm_tally.done == warm_up, "warm-up: " + std::to_string(warm_tally.done.load()) +
                                               " of " + std::to_string(warm_up) +
                                               " relays complete");
  check_fds_back(*child, report, fds_start);
  // Relay lines of the warm-up are all out before the baseline is read.
  child->wait_counts([&](const LineCounts& c) { return c.disconnected >= warm_up; }, 5000ms);
  const long rss_before = child->rss_kib();

  Tally tally;
  double seconds = run_cycles(workers, total, tally, report);
  report.check(tally.done == total, std::to_string(tally.done.load()) + " of " +
                                        std::to_string(total) + " relays complete, " +
                                        std::to_string(tally.failed.load()) + " failed");
  report.check(tally.unknown_targets == 0, std::to_string(tally.unknown_targets.load()) +
                                               " target connections carried no known tag");
  const long fds_after = child->wait_fds(fds_start, 15000ms);
  report.check(fds_after == fds_start, "open descriptors " + std::to_string(fds_after) +
                                           " after the relays, " + std::to_string(fds_start) +
                                           " before");
  child->wait_counts([&](const LineCounts& c) { return c.disconnected >= warm_up + total; },
                     5000ms);
  const long rss_after = child->rss_kib();
  if (settings.memory_checked()) {
    report.check(rss_after - rss_before <= kRssToleranceKib,
                 "resident memory " + std::to_string(rss_after) + " KiB after the relays, " +
                     std::to_string(rss_before) + " KiB before (tolerance " +
                     std::to_string(kRssToleranceKib) + " KiB)");
  }
  const long threads = child->threads();
  finish_helper(*child, report, warm_up + total, false);

  report.figure(std::to_string(tally.done.load()) + "/" + std::to_string(total) + " relays, " +
                std::to_string(parallel) + " clients at a time, " + fixed(seconds) + " s (" +
                fixed(static_cast<double>(tally.done) / seconds, 0) + " relays/s)");
  report.figure(mib(tally.verified) + " checked byte for byte");
  report.figure("fds " + std::to_string(fds_start) + " -> " + std::to_string(fds_after));
  report.figure(
      "rss " + std::to_string(rss_before) + " -> " + std::to_string(rss_after) + " KiB (" +
      (settings.memory_checked() ? "tolerance +" + std::to_string(kRssToleranceKib) + " KiB"
                                 : "not checked: sanitizer build") +
      ")");
  report.figure(std::to_string(threads) + " threads");
}

}  // namespace orvane::stress
