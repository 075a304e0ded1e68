// Descriptor exhaustion: the helper runs with a low open-files limit; connections are opened until
// it cannot accept ("Error accepting connection: ..."). It keeps running, keeps serving the
// connections it has, and accepts (and relays) again once descriptors come back. Several rounds.
#include <poll.h>

#include <cstring>
#include <thread>

#include "rig.hpp"
#include "scenarios.hpp"
#include "traffic.hpp"

namespace orvane::stress {
namespace {

constexpr unsigned long kOpenFiles = 256;
// More than the limit plus the listener's backlog: accepting must have failed before this.
constexpr int kMostConnections = 1000;
// The helper reports a shortage once per episode, which ends only after two seconds without one:
// a round starts at least this long after the last one was served again, so that it is an episode
// (and a line) of its own.
constexpr auto kBetweenEpisodes = 2500ms;

}  // namespace

void scenario_descriptor_exhaustion(const Settings& settings, Report& report) {
  const int rounds = settings.quick ? 2 : 3;
  const std::string root = expected_answer(200, kRootBody);
  auto rig = Rig::start(settings, report, {.open_files = kOpenFiles});
  if (!rig) return;
  const std::string& host = rig->host;
  Traffic& traffic = rig->traffic;
  auto& child = rig->child;
  const long fds_start = rig->fds_start;

  // A connection the helper accepted before running out: it must still be served meanwhile.
  ControlClient kept;
  std::string error;
  if (!report.check(kept.open(Clock::now() + 5s, &error), "kept connection: " + error)) return;
  auto first = kept.exchange(kGetRoot, Clock::now() + 5s, &error);
  report.check(first && mask_date(first->raw) == root, "kept connection: first GET / " + error);

  std::vector<int> opened_counts;
  std::vector<long> fds_at_limit;
  std::vector<double> recovery_ms;
  std::string relay_answer;
  long relays = 0;
  Clock::time_point served_again{};
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) std::this_thread::sleep_until(served_again + kBetweenEpisodes);
    const long accept_errors_before = child->counts().accept_errors;
    std::vector<Fd> opened;
    auto deadline = Clock::now() + 20s;
    while (child->counts().accept_errors == accept_errors_before &&
           static_cast<int>(opened.size()) < kMostConnections && Clock::now() < deadline) {
      int code = 0;
      Fd fd = connect_start("127.0.0.1", kControlPort, &code);
      if (!report.check(fd.valid(), std::string("connect: ") + std::strerror(code))) break;
      // Once the backlog is full the handshake waits for a retry: count it and go on.
      wait_fd(fd.get(), POLLOUT, Clock::now() + 200ms);
      opened.push_back(std::move(fd));
      if (opened.size() % 16 == 0) std::this_thread::sleep_for(5ms);  // let the helper accept
    }
    bool exhausted = child->wait_counts(
        [&](const LineCounts& c) { return c.accept_errors > accept_errors_before; }, 5000ms);
    if (!report.check(exhausted, "round " + std::to_string(round + 1) +
                                     ": no 'Error accepting connection' after " +
                                     std::to_string(opened.size()) + " connections")) {
      break;
    }
    opened_counts.push_back(static_cast<int>(opened.size()));
    fds_at_limit.push_back(child->open_fds());
    report.check(child->running(), "the helper ended when it ran out of descriptors");

    // Still serving what it has: a GET on the kept connection, and a relay request, which cannot
    // open a listener now and is refused.
    auto answer = kept.exchange(kGetRoot, Clock::now() + 5s, &error);
    report.check(answer && mask_date(answer->raw) == root,
                 "round " + std::to_string(round + 1) +
                     ": kept connection not served while out of descriptors: " +
                     (answer ? escape(answer->raw) : error));
    if (kept.is_open()) {
      auto relay = kept.exchange(relay_request("127.0.0.1"), Clock::now() + 5s, &error);
      relay_answer = relay ? relay->raw.substr(0, relay->raw.find("\r\n")) : error;
      report.check(
          relay && mask_date(relay->raw) == expected_answer(503, "{\"success\": false}"),
          "round " + std::to_string(round + 1) +
              ": relay request while out of descriptors: " + (relay ? escape(relay->raw) : error));
    }

    // Descriptors come back: a new connection is served again.
    opened.clear();
    auto closed_at = Clock::now();
    bool served = false;
    while (!served && Clock::now() < closed_at + 10s) {
      ControlClient probe;
      if (probe.open(Clock::now() + 2s, &error)) {
        auto again = probe.exchange(kGetRoot, Clock::now() + 2s, &error);
        served = again && mask_date(again->raw) == root;
      }
      if (!served) std::this_thread::sleep_for(10ms);
    }
    served_again = Clock::now();
    recovery_ms.push_back(millis_between(closed_at, served_again));
    report.check(served, "round " + std::to_string(round + 1) +
                             ": not served again within 10 s of the descriptors coming back");
    // And relays work again, every byte checked.
    ControlClient control;
    int port = request_relay(control, host, &error);
    control.close();
    if (report.check(port != 0, "round " + std::to_string(round + 1) +
                                    ": relay request after recovery: " + error)) {
      int code = 0;
      std::size_t pair =
          traffic.add_pair(connect_start("127.0.0.1", static_cast<std::uint16_t>(port), &code),
                           PairPlan{64 * 1024, 64 * 1024});
      traffic.run(Clock::now() + 10s);
      const PairStatus& status = traffic.status(pair);
      if (report.check(
              status.state == PairState::complete,
              "round " + std::to_string(round + 1) + ": relay after recovery: " + status.failure)) {
        ++relays;
      }
      traffic.close_all();
      traffic.clear_pairs();
    }
    const long fds_back = child->wait_fds(fds_start + 1, 15000ms);
    report.check(fds_back == fds_start + 1, "round " + std::to_string(round + 1) +
                                                ": open descriptors " + std::to_string(fds_back) +
                                                " after closing, " + std::to_string(fds_start + 1) +
                                                " expected");
  }
  kept.close();
  check_fds_back(*child, report, fds_start);
  LineCounts counts = child->counts();
  report.check(counts.accept_errors == static_cast<long>(opened_counts.size()),
               std::to_string(counts.accept_errors) + " 'Error accepting connection' lines for " +
                   std::to_string(opened_counts.size()) + " episodes (one each expected)");
  auto lines = child->accept_error_lines();
  const std::string expected_line = "Error accepting connection: Too many open files (os error 24)";
  for (const auto& line : lines) report.check(line == expected_line, "accept error line: " + line);
  // The refused relay request of each round says why; the relay after the recovery ends that.
  report.check(counts.relay_port_errors == static_cast<long>(opened_counts.size()),
               std::to_string(counts.relay_port_errors) + " 'Error opening relay port' lines for " +
                   std::to_string(opened_counts.size()) + " rounds (one each expected)");
  const std::string port_line =
      "Error opening relay port: socket: Too many open files (os error 24)";
  for (const auto& line : child->relay_port_error_lines())
    report.check(line == port_line, "relay port error line: " + line);
  finish_helper(*child, report, relays, false, true);

  std::string per_round;
  for (std::size_t i = 0; i < opened_counts.size(); ++i) {
    per_round += (i ? ", " : "") + std::to_string(opened_counts[i]) + " connections to fds " +
                 std::to_string(fds_at_limit[i]) + ", served again after " +
                 fixed(recovery_ms[i], 0) + " ms";
  }
  if (!opened_counts.empty()) {
    per_round += "; a relay checked after each recovery (" + std::to_string(relays) + ")";
  }
  report.figure("open-files limit " + std::to_string(kOpenFiles) + ", " +
                std::to_string(opened_counts.size()) + " rounds: " + per_round);
  report.figure("'" + (lines.empty() ? std::string("no accept error line") : lines.front()) +
                "' once per round");
  report.figure("relay request meanwhile: " + relay_answer);
  report.figure("fds back to " + std::to_string(fds_start));
}

}  // namespace orvane::stress
