// Idle control connections: thousands held open (half silent since connecting, half after one
// answered request) while GET "/" on fresh connections is still answered; its latency reported.
#include <poll.h>

#include <cstring>
#include <thread>

#include "scenarios.hpp"

namespace orvane::stress {
namespace {

// After the idle connections close, resident memory may stay this much above its level after
// identical warm-up rounds. Freed connection memory stays in the allocator's arenas (glibc gives
// back only the top of an arena, and a block freed on another worker thread than the one that
// allocated it returns to that thread's arena), so the level after closing climbs over the first
// rounds until every arena holds its working set. Measured on this helper with 10,000
// connections: 73, 100, 112, 113 MiB after rounds 1 to 4, then within 4 KiB per round. Four
// warm-up rounds therefore precede the measured one. A leak of 64 bytes per connection would add
// 640 KiB per round, of one connection buffer (8 KiB) 80 MiB.
constexpr long kRssToleranceKib = 1024;

// Opens `count` connections to the control port, a batch at a time; each batch is accepted by
// the helper before the next starts, so the listener's backlog (128) never overflows (a dropped
// connection attempt would wait a second for its retry).
bool open_idle(HelperChild& child, long fds_before, std::vector<Fd>& into, int count,
               Report& report) {
  constexpr int kBatch = 100;
  while (static_cast<int>(into.size()) < count) {
    std::vector<Fd> batch;
    for (int i = 0; i < kBatch && static_cast<int>(into.size() + batch.size()) < count; ++i) {
      int code = 0;
      Fd fd = connect_start("127.0.0.1", kControlPort, &code);
      if (!fd.valid()) {
        report.fail(std::string("idle connection ") + std::to_string(into.size() + batch.size()) +
                    ": " + std::strerror(code));
        return false;
      }
      batch.push_back(std::move(fd));
    }
    for (auto& fd : batch) {
      if (wait_fd(fd.get(), POLLOUT, Clock::now() + 5s) <= 0) {
        report.fail("an idle connection did not complete within 5 s");
        return false;
      }
      into.push_back(std::move(fd));
    }
    long expected = fds_before + static_cast<long>(into.size());
    if (child.wait_fds(expected, 5000ms) != expected) {
      report.fail("the helper did not accept a batch of connections within 5 s");
      return false;
    }
  }
  return true;
}

// Holds `count` idle connections: the odd ones after one answered request, the even ones silent
// since connecting. The number of answered requests is checked.
bool hold_idle(HelperChild& child, long fds_before, std::vector<Fd>& held, int count,
               Report& report) {
  const std::string root = expected_answer(200, kRootBody);
  if (!open_idle(child, fds_before, held, count, report)) return false;
  long answered = 0;
  for (std::size_t i = 1; i < held.size(); i += 2) {
    if (!send_all(held[i].get(), kGetRoot, Clock::now() + 5s)) continue;
    if (mask_date(read_exact(held[i].get(), unmasked_size(root), Clock::now() + 5s)) == root)
      ++answered;
  }
  return report.check(answered == count / 2, std::to_string(answered) + " of " +
                                                 std::to_string(count / 2) +
                                                 " idle connections answered their one request");
}

struct Round {
  double open_seconds = 0;
  long fds_held = 0;
  long rss_held = 0;
  std::vector<double> latency_ms;
};

// One round: hold `idle` connections, time `probes` GET "/" on fresh connections meanwhile (each
// from connect to the whole answer), use a few of the silent ones, close them all.
Round run_round(HelperChild& child, long fds_start, int idle, int probes, Report& report) {
  const std::string root = expected_answer(200, kRootBody);
  Round round;
  std::vector<Fd> held;
  auto open_start = Clock::now();
  if (!hold_idle(child, fds_start, held, idle, report)) return round;
  round.open_seconds = seconds_since(open_start);
  round.fds_held = child.wait_fds(fds_start + idle, 30000ms);
  report.check(round.fds_held == fds_start + idle,
               "the helper holds " + std::to_string(round.fds_held - fds_start) + " connections, " +
                   std::to_string(idle) + " were opened");
  round.rss_held = child.rss_kib();

  long wrong = 0;
  for (int i = 0; i < probes; ++i) {
    auto start = Clock::now();
    ControlClient probe;
    std::string error;
    std::optional<HttpResponse> answer;
    if (probe.open(start + 5s, &error)) answer = probe.exchange(kGetRoot, start + 5s, &error);
    auto end = Clock::now();
    if (!answer || mask_date(answer->raw) != root) {
      if (++wrong <= 3)
        report.fail("GET / while idle connections are held: " +
                    (answer ? escape(answer->raw) : error));
      continue;
    }
    round.latency_ms.push_back(millis_between(start, end));
  }
  report.check(wrong == 0, std::to_string(wrong) + " of " + std::to_string(probes) +
                               " GET / not answered exactly");

  // Connections idle since connecting are still served.
  long late_answers = 0;
  for (int i = 0; i < 10 && i * 2 < idle; ++i) {
    int fd = held[static_cast<std::size_t>(i) * 2].get();
    if (send_all(fd, kGetRoot, Clock::now() + 5s) &&
        mask_date(read_exact(fd, unmasked_size(root), Clock::now() + 5s)) == root) {
      ++late_answers;
    }
  }
  report.check(late_answers == std::min(10, (idle + 1) / 2),
               std::to_string(late_answers) + " of 10 connections idle since connecting answered");
  held.clear();
  return round;
}

}  // namespace

void scenario_idle_connections(const Settings& settings, Report& report) {
  const int idle = settings.quick ? 2000 : 10000;
  const int probes = settings.quick ? 200 : 1000;

  auto child = start_helper(settings, report, std::nullopt, Allocator::one_arena);
  if (!child) return;
  const long fds_start = child->open_fds();

  // Identical warm-up rounds, so the measured one finds the allocator at its working size.
  constexpr int kWarmUpRounds = 4;
  long rss_start = 0;
  for (int warm = 0; warm < kWarmUpRounds; ++warm) {
    run_round(*child, fds_start, idle, probes, report);
    child->wait_fds(fds_start, 15000ms);
    std::this_thread::sleep_for(500ms);  // the last connections' memory is freed after their close
    rss_start = child->rss_kib();
  }
  if (!report.passed()) return;

  Round round = run_round(*child, fds_start, idle, probes, report);
  const long fds_after = child->wait_fds(fds_start, 15000ms);
  report.check(fds_after == fds_start, "open descriptors " + std::to_string(fds_after) +
                                           " after closing, " + std::to_string(fds_start) +
                                           " before");
  std::this_thread::sleep_for(500ms);
  const long rss_after = child->rss_kib();
  if (settings.memory_checked()) {
    report.check(rss_after - rss_start <= kRssToleranceKib,
                 "resident memory " + std::to_string(rss_after) + " KiB after closing, " +
                     std::to_string(rss_start) + " KiB before (tolerance " +
                     std::to_string(kRssToleranceKib) + " KiB)");
  }
  finish_helper(*child, report, 0, false);

  std::vector<double>& sample = round.latency_ms;
  const double count = static_cast<double>(sample.size());
  report.figure(std::to_string(idle) + " idle connections held (opened in " +
                fixed(round.open_seconds) + " s)");
  report.figure("GET / x" + fixed(count, 0) + " meanwhile: p50 " +
                fixed(percentile(sample, 0.50), 3) + " ms, p99 " +
                fixed(percentile(sample, 0.99), 3) + " ms, max " +
                fixed(percentile(sample, 1.0), 3) + " ms");
  report.figure("fds " + std::to_string(fds_start) + " -> " + std::to_string(round.fds_held) +
                " -> " + std::to_string(fds_after));
  report.figure("rss " + std::to_string(rss_start) + " -> " + std::to_string(round.rss_held) +
                " -> " + std::to_string(rss_after) + " KiB after " + std::to_string(kWarmUpRounds) +
                " warm-up rounds (" +
                (settings.memory_checked()
                     ? "tolerance +" + std::to_string(kRssToleranceKib) + " KiB"
                     : "not checked: sanitizer build") +
                ")");
}

}  // namespace orvane::stress
