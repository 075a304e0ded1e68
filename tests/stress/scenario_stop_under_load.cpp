// SIGTERM under full load: relays copying both ways without pause and control requests flowing;
// the helper prints its shutdown line and exits with status 0 within one second, printing nothing
// for the relays and connections it cancels. Bytes that arrived before the stop are all exact.
#include <signal.h>

#include <atomic>
#include <thread>

#include "rig.hpp"
#include "scenarios.hpp"
#include "traffic.hpp"

namespace orvane::stress {
namespace {

constexpr auto kStopLimit = 1000ms;

struct ControlTally {
  // Granted relays nobody uses hold their ports for 10 s, and the port range is shared.
  std::atomic<int> relay_budget{100};
  std::atomic<long> answered{0};
  std::atomic<long> wrong_before_stop{0};
};

// Control requests in turn on a kept-alive connection until `stop`; wrong answers count only
// while the helper has not been signalled.
void control_load(const std::string& host, const std::atomic<bool>& signalled,
                  const std::atomic<bool>& stop, ControlTally& tally, Report& report) {
  // The grant must stay last, because the loop below finds it by its position. An empty expected
  // answer means that only the granted port is checked.
  const std::pair<std::string, std::string> exchanges[] = {
      {kGetRoot, expected_answer(200, kRootBody)},
      {"GET /version HTTP/1.1\r\n\r\n", expected_answer(200, "{\"version\": \"1.0.0\"}")},
      {"POST /wsproxy HTTP/1.1\r\ncontent-length: 13\r\n\r\n{\"host\": 123}",
       expected_answer(400, "")},
      {relay_request(host), ""},  // a grant: checked by its form, the relay left unused
  };
  ControlClient control;
  for (long n = 0; !stop; ++n) {
    std::string error;
    if (!control.is_open() && !control.open(Clock::now() + 2s, &error)) {
      // Once signalled, a failed open is the normal end of this thread. Before that it is tried
      // again after 10 ms and not counted as a wrong answer.
      if (signalled) break;
      std::this_thread::sleep_for(10ms);
      continue;
    }
    std::size_t pick = static_cast<std::size_t>(n) % std::size(exchanges);
    // n % 4 picks the exchange, but the grant is sent only for n = 3, 103, 203 and so on, while
    // the shared budget lasts; n = 7 or 11 falls back to the root request. The test of n comes
    // first, so those turns take nothing from the budget.
    if (pick == std::size(exchanges) - 1 && (n % 100 != 3 || tally.relay_budget.fetch_sub(1) <= 0))
      pick = 0;
    const auto& [request, expected] = exchanges[pick];
    auto answer = control.exchange(request, Clock::now() + 5s, &error);
    // A grant is right when it yields a nonzero port; the other answers must match in full once
    // the date is masked.
    bool right = answer && (expected.empty() ? granted_port(*answer) != 0
                                             : mask_date(answer->raw) == expected);
    if (right) {
      ++tally.answered;
    } else if (!signalled) {
      // The flag is read after the exchange, so a request under way when the signal went out is
      // not held against the helper. The first three wrong answers over all threads are reported.
      if (++tally.wrong_before_stop <= 3)
        report.fail("control request before the stop: " + (answer ? escape(answer->raw) : error));
    }
  }
}

}  // namespace

void scenario_stop_under_load(const Settings& settings, Report& report) {
  const int relays = settings.quick ? 16 : 32;
  const int control_clients = 4;
  const auto load_time = settings.quick ? 1000ms : 3000ms;
  auto rig = Rig::start(settings, report, {.backlog = 256, .cut_is_expected = true});
  if (!rig) return;
  const std::string& host = rig->host;
  Traffic& traffic = rig->traffic;
  auto& child = rig->child;

  // Relays that copy both ways without end.
  ControlClient control;
  // All pairs are added before the mover starts, since one thread at a time may drive a Traffic.
  for (int i = 0; i < relays; ++i) {
    std::string error;
    int port = request_relay(control, host, &error);
    if (!report.check(port != 0, "relay request: " + error)) return;
    int code = 0;
    // No stream reaches kEndless, so neither end shuts down its sending side and no pair becomes
    // complete: a pair here ends as cut or failed.
    traffic.add_pair(connect_start("127.0.0.1", static_cast<std::uint16_t>(port), &code),
                     PairPlan{kEndless, kEndless});
  }
  control.close();

  std::atomic<bool> signalled{false}, stop{false};
  std::atomic<bool> mover_done{false};
  // run returns early once every pair has ended, which the helper's exit should bring about; the
  // 60 s are a backstop.
  std::thread mover([&] {
    traffic.run(Clock::now() + 60s, [&] { return stop.load(); });
    mover_done = true;
  });
  ControlTally tally;
  std::vector<std::thread> controllers;
  for (int i = 0; i < control_clients; ++i) {
    controllers.emplace_back([&] { control_load(host, signalled, stop, tally, report); });
  }

  std::this_thread::sleep_for(load_time);
  // Two samples 200 ms apart show that bytes and answers still flow just before the signal. A
  // total alone would also pass if everything had stalled earlier.
  const std::uint64_t verified_before = traffic.bytes_verified();
  const long answered_before = tally.answered;
  std::this_thread::sleep_for(200ms);
  const std::uint64_t verified_after = traffic.bytes_verified();
  const bool copying = verified_after > verified_before;
  const bool requests_flowing = tally.answered > answered_before;
  report.check(copying, "the relays were not moving bytes when the signal was sent (" +
                            std::to_string(verified_before) + " then " +
                            std::to_string(verified_after) + " bytes)");
  report.check(requests_flowing,
               "control requests were not being answered when the signal was sent");

  // The order matters: the time is taken first so that the measured delays include sending the
  // signal, and the flag is set before the kill so that no failure caused by the stop counts as
  // one before it.
  const auto signalled_at = Clock::now();
  signalled = true;
  ::kill(child->pid(), SIGTERM);
  Clock::time_point exited_at;
  // Waits well past kStopLimit, so that a late exit is reported with its time and not just as
  // missing.
  auto status = child->wait_exit(10000ms, &exited_at);
  // The helper's end closes every relay connection: each pair sees its streams cut.
  for (auto until = Clock::now() + 3s; !mover_done && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  // Ends the mover if a pair is still running after the 3 s, and the control loops that have not
  // left by themselves. The joins come before the pair states are read, because those are not
  // atomic.
  stop = true;
  mover.join();
  for (auto& thread : controllers) thread.join();

  auto line_at = child->shutdown_line_at();
  const double exit_ms = status ? millis_between(signalled_at, exited_at) : -1;
  const double line_ms = line_at ? millis_between(signalled_at, *line_at) : -1;
  if (report.check(status.has_value(), "no exit within 10 s of SIGTERM")) {
    report.check(*status == 0, "exit status " + std::to_string(*status) + " after SIGTERM");
    report.check(exited_at - signalled_at <= kStopLimit,
                 "exit " + fixed(exit_ms, 1) + " ms after SIGTERM");
  }
  if (report.check(line_at.has_value(), "no shutdown line")) {
    report.check(*line_at - signalled_at <= kStopLimit,
                 "shutdown line " + fixed(line_ms, 1) + " ms after SIGTERM");
  }

  // Nothing altered before the stop; the cancelled relays and connections print nothing.
  long cut = 0, failed = 0;
  for (std::size_t i = 0; i < traffic.pair_count(); ++i) {
    const PairStatus& pair = traffic.status(i);
    if (pair.state == PairState::failed && ++failed <= 3)
      report.fail("relay " + std::to_string(i) + ": " + pair.failure);
    if (pair.state == PairState::cut) ++cut;
  }
  // Must come before close_all, which marks pairs still running as cut and would hide relays that
  // the helper's exit left open.
  report.check(cut == relays,
               std::to_string(relays - cut) + " relays not cut within 3 s of the helper's exit");
  report.check(traffic.unknown_targets() == 0, std::to_string(traffic.unknown_targets()) +
                                                   " target connections carried no known tag");
  traffic.close_all();
  LineCounts counts = child->counts();
  // The relays granted to control_load get no client connection, so they are not part of the
  // expected number.
  report.check(counts.connected == relays, std::to_string(counts.connected) +
                                               " 'Client connected' lines for " +
                                               std::to_string(relays) + " relays");
  report.check(counts.disconnected == 0 && counts.relay_errors == 0 && counts.unreachable == 0,
               "relay lines printed at the stop: " + std::to_string(counts.disconnected) +
                   " disconnected, " + std::to_string(counts.relay_errors) + " ended with error");
  report.check(
      counts.serving_errors == 0 && counts.accept_errors == 0 && counts.relay_port_errors == 0,
      std::to_string(counts.serving_errors + counts.accept_errors + counts.relay_port_errors) +
          " error lines at the stop");
  report.check(counts.shutdown == 1,
               "shutdown line printed " + std::to_string(counts.shutdown) + " times");
  for (const auto& line : child->other_lines()) report.fail("unexpected console line: " + line);

  report.figure(std::to_string(relays) + " relays copying (" + mib(traffic.bytes_verified()) +
                " checked, " + std::to_string(cut) + " cut by the stop, " + std::to_string(failed) +
                " altered, " + std::to_string(traffic.late_targets()) +
                " target connections after their client's cut), " +
                std::to_string(control_clients) + " control clients (" +
                std::to_string(tally.answered.load()) + " answers)");
  report.figure("SIGTERM -> shutdown line " + fixed(line_ms, 1) + " ms, exit " + fixed(exit_ms, 1) +
                " ms (limit " + std::to_string(kStopLimit.count()) + "), status " +
                (status ? std::to_string(*status) : std::string("none")));
}

}  // namespace orvane::stress
