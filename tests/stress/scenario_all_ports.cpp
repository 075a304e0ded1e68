// All relay ports at once: every port of 8000-8999 carries a live relay, each moving its bytes
// both ways; the next request is refused with 503; afterwards every port is free again.
#include <cstring>
#include <set>
#include <thread>

#include "rig.hpp"
#include "scenarios.hpp"
#include "traffic.hpp"

namespace orvane::stress {
namespace {

constexpr int kPorts = kRelayPortsEnd - kFirstRelayPort;

// Relay ports somebody else (another test on this machine) listens on right now.
std::vector<int> ports_held_elsewhere(const std::set<int>& ours) {
  std::vector<int> held;
  for (int port = kFirstRelayPort; port < kRelayPortsEnd; ++port) {
    if (!ours.count(port) && !port_bindable(static_cast<std::uint16_t>(port))) held.push_back(port);
  }
  return held;
}

}  // namespace

void scenario_all_ports(const Settings& settings, Report& report) {
  const std::uint64_t each_way = settings.quick ? 64 * 1024 : 1024 * 1024;
  auto rig = Rig::start(settings, report, {.backlog = 4096});
  if (!rig) return;
  const std::string& host = rig->host;
  Traffic& traffic = rig->traffic;
  auto& child = rig->child;
  const long fds_start = rig->fds_start;
  ControlClient control;
  long relays = 0;

  // Relay ports other people's tests hold are waited for (bounded): the scenario wants the whole
  // range for itself.
  auto free_deadline = Clock::now() + (settings.quick ? 20s : 60s);
  std::vector<int> held = ports_held_elsewhere({});
  while (!held.empty() && Clock::now() < free_deadline) {
    std::this_thread::sleep_for(250ms);
    held = ports_held_elsewhere({});
  }

  // Take every port: a client connects to each relay at once (well within its 10 s), but no byte
  // moves until all are taken, so none ends early and frees its port.
  std::vector<int> ports;
  std::set<int> seen;
  std::optional<HttpResponse> refusal;
  auto setup_start = Clock::now();
  for (int i = 0; i <= kPorts; ++i) {
    std::string error;
    if (!control.is_open() && !control.open(Clock::now() + 5s, &error)) {
      report.fail("control connection: " + error);
      break;
    }
    auto answer = control.exchange(relay_request(host), Clock::now() + 10s, &error);
    if (!answer) {
      report.fail("relay request " + std::to_string(i) + ": " + error);
      break;
    }
    if (answer->status == 503) {
      refusal = answer;
      break;
    }
    int port = granted_port(*answer);
    if (port == 0) {
      report.fail("relay request " + std::to_string(i) + ": not a grant: " + escape(answer->raw));
      break;
    }
    if (!seen.insert(port).second)
      report.fail("port " + std::to_string(port) + " handed out twice");
    ports.push_back(port);
    int code = 0;
    Fd client = connect_start("127.0.0.1", static_cast<std::uint16_t>(port), &code);
    if (!report.check(client.valid(), "connect to relay port " + std::to_string(port) + ": " +
                                          std::strerror(code))) {
      break;
    }
    traffic.add_pair(std::move(client), PairPlan{each_way, each_way});
  }
  const double setup_seconds = seconds_since(setup_start);
  relays += static_cast<long>(ports.size());

  // Every port is ours or verifiably somebody else's at the moment of the refusal.
  std::vector<int> others = ports_held_elsewhere(seen);
  report.check(static_cast<int>(ports.size() + others.size()) == kPorts,
               std::to_string(ports.size()) + " ports granted and " +
                   std::to_string(others.size()) + " held by others: " +
                   std::to_string(kPorts - static_cast<int>(ports.size() + others.size())) +
                   " ports were free when the helper refused");
  if (report.check(refusal.has_value(), "no 503 once every port was in use")) {
    report.check(
        mask_date(refusal->raw) == expected_answer(503, "{\"success\": false}", refusal->closes),
        "refusal is not the exact 503 answer: " + escape(refusal->raw));
    // And again: the refusal does not depend on the connection.
    ControlClient second;
    std::string error;
    int port = request_relay(second, host, &error, 10000ms);
    report.check(port == 0 && error.find("HTTP/1.1 503 Service Unavailable") != std::string::npos,
                 "a second request while full: " + (port ? "port " + std::to_string(port) : error));
  }
  const long fds_full = child->open_fds();
  const long rss_full = child->rss_kib();

  // Now every relay carries its bytes, all at once.
  auto transfer_start = Clock::now();
  bool all_done = traffic.run(Clock::now() + (settings.quick ? 60s : 180s));
  const double transfer_seconds = seconds_since(transfer_start);
  long complete = 0;
  for (std::size_t i = 0; i < traffic.pair_count(); ++i) {
    const PairStatus& status = traffic.status(i);
    if (status.state == PairState::complete) {
      ++complete;
    } else {
      report.fail("relay on port " + std::to_string(ports[i]) + ": " +
                  (status.state == PairState::running
                       ? "unfinished (up " + std::to_string(status.up_received) + ", down " +
                             std::to_string(status.down_received) + " of " +
                             std::to_string(each_way) + ")"
                       : status.failure));
    }
  }
  report.check(all_done, "not every relay finished in time");
  report.check(traffic.unknown_targets() == 0, std::to_string(traffic.unknown_targets()) +
                                                   " target connections carried no known tag");
  traffic.close_all();
  traffic.clear_pairs();

  // Every port is free again: the helper holds exactly its starting descriptors, and a new
  // request gets the lowest port nobody else holds (8000 unless another test has it).
  control.close();
  const long fds_after = child->wait_fds(fds_start, 15000ms);
  report.check(fds_after == fds_start, "open descriptors " + std::to_string(fds_after) +
                                           " after the relays, " + std::to_string(fds_start) +
                                           " before");
  int lowest_free = kFirstRelayPort;
  while (lowest_free < kRelayPortsEnd && !port_bindable(static_cast<std::uint16_t>(lowest_free)))
    ++lowest_free;
  std::string error;
  int again = request_relay(control, host, &error);
  control.close();
  report.check(again == lowest_free, "after the relays a new request got " +
                                         (again ? "port " + std::to_string(again) : error) +
                                         ", lowest free is " + std::to_string(lowest_free));
  if (again) {
    ++relays;
    int code = 0;
    std::size_t pair = traffic.add_pair(
        connect_start("127.0.0.1", static_cast<std::uint16_t>(again), &code), PairPlan{4096, 4096});
    traffic.run(Clock::now() + 10s);
    report.check(traffic.status(pair).state == PairState::complete,
                 "the relay on the freed port: " + traffic.status(pair).failure);
  }
  child->wait_fds(fds_start, 5000ms);
  finish_helper(*child, report, relays, false);

  report.figure(
      std::to_string(ports.size()) + " ports granted" +
      (others.empty() ? "" : " (" + std::to_string(others.size()) + " held by other tests)") +
      " in " + fixed(setup_seconds, 2) + " s, then 503");
  report.figure(std::to_string(complete) + " relays x " + mib(each_way) + " each way exact in " +
                fixed(transfer_seconds) + " s (" +
                fixed(2.0 * static_cast<double>(each_way) * static_cast<double>(complete) /
                          (1024.0 * 1024.0) / transfer_seconds,
                      0) +
                " MiB/s)");
  report.figure("fds " + std::to_string(fds_start) + " -> " + std::to_string(fds_full) +
                " at full -> " + std::to_string(fds_after));
  report.figure("rss at full " + std::to_string(rss_full) + " KiB");
  report.figure("next request got " + std::to_string(again));
}

}  // namespace orvane::stress
