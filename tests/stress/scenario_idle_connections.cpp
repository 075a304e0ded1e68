// Idle control connections: thousands held open (half silent since connecting, half after one
// answered request) while GET "/" on fresh connections is still answered; its latency reported.
#include <poll.h>

#include <cstring>
#include <thread>

#include "scenarios.hpp"

namespace orvane::stress {
namespace {

// Resident memory after each round of connections, once they have all closed, is compared as a
// trend over several identical rounds, not as one figure against a tolerance. Freed connection
// memory stays in the allocator's arena (glibc gives back only its top), so the level after a
// round sits on a plateau of tens of MiB whose height moves by up to +-1.5 MiB from round to round
// with where the freed blocks happen to lie: more than a small leak adds in one round. A leak adds
// the same amount every round, so it shows as the slope of the levels: the Theil-Sen estimate (the
// median of the slopes between every two rounds) ignores a single jump of the plateau and still
// sees a steady rise. The limit is half of what a leak of 100 bytes per connection gives.
constexpr double kSlopeLimitBytesPerConnection = 50;
// Rounds run before the measured ones, while the arena grows to its working size. Measured with
// 10,000 connections, the level after rounds 1 to 10: 73.1, 95.8, 100.6, 102.5, 103.1, 103.6,
// 103.8, 103.8, 103.8, 103.9 MiB; from the sixth round on it rises by less than 100 KiB a round.
constexpr int kWarmUpRounds = 5;
constexpr int kMeasuredRounds = 8;

// Slope of `levels` (one per round) by Theil-Sen: the median of (levels[j] - levels[i]) / (j - i).
double trend_per_round(const std::vector<long>& levels) {
  std::vector<double> slopes;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    for (std::size_t j = i + 1; j < levels.size(); ++j) {
      slopes.push_back(static_cast<double>(levels[j] - levels[i]) / static_cast<double>(j - i));
    }
  }
  return percentile(slopes, 0.5);
}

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
  const long rss_idle = child->rss_kib();

  // The level after a round: every connection closed, and the memory of the last ones freed.
  auto level_after = [&] {
    child->wait_fds(fds_start, 15000ms);
    std::this_thread::sleep_for(500ms);
    return child->rss_kib();
  };
  std::vector<long> warm_levels;
  for (int warm = 0; warm < kWarmUpRounds && report.passed(); ++warm) {
    run_round(*child, fds_start, idle, probes, report);
    warm_levels.push_back(level_after());
  }
  if (!report.passed()) return;

  // The measured rounds; the last warm-up level is the first point of the trend.
  std::vector<long> levels{warm_levels.back()};
  Round round;
  for (int measured = 0; measured < kMeasuredRounds && report.passed(); ++measured) {
    round = run_round(*child, fds_start, idle, probes, report);
    levels.push_back(level_after());
  }
  const long fds_after = child->open_fds();
  report.check(fds_after == fds_start, "open descriptors " + std::to_string(fds_after) +
                                           " after closing, " + std::to_string(fds_start) +
                                           " before");
  const double trend = trend_per_round(levels);
  const double limit = kSlopeLimitBytesPerConnection * idle / 1024.0;
  std::string series;
  for (long level : levels) {
    if (!series.empty()) series += ' ';
    series += std::to_string(level);
  }
  if (settings.memory_checked() && static_cast<int>(levels.size()) == kMeasuredRounds + 1) {
    report.check(trend <= limit, "resident memory rises by " + fixed(trend) + " KiB per round of " +
                                     std::to_string(idle) + " connections (limit " + fixed(limit) +
                                     " KiB): " + series + " KiB");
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
  std::string warm;
  for (long level : warm_levels) {
    warm += ' ';
    warm += std::to_string(level);
  }
  report.figure("rss idle " + std::to_string(rss_idle) + ", held " +
                std::to_string(round.rss_held) + ", after warm-up rounds" + warm +
                ", after measured rounds " + series.substr(series.find(' ') + 1) + " KiB");
  report.figure("trend " + fixed(trend) + " KiB/round (" +
                (settings.memory_checked() ? "limit +" + fixed(limit) + " KiB/round"
                                           : "not checked: sanitizer build") +
                ")");
}

}  // namespace orvane::stress
