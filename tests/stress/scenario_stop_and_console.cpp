// Stop and console: the helper stops on time whatever its name lookups and its console do, and a
// peer cannot write lines of its own into the console.
//   lookups   SIGTERM while three relays wait for lookups that a name server of ours never answers
//             (over UDP, then over TCP with "options use-vc"): the process exits with status 0
//             within a second;
//   console   standard output a pipe that nobody reads, filled: the control server still answers
//             and relays still work, and SIGTERM still ends the process with status 0 within a
//             second; once the pipe is read again, one line says how many lines were dropped;
//   hosts     hosts that hold line ends, escape sequences, a tab, a NUL and non-ASCII text: each
//             relay's failure is one console line with the host escaped (the NUL host reaching
//             nothing), and nothing else appears.
// The name server must be the one the helper asks, so the scenario runs in a network and mount
// namespace of its own (the suite runs itself again inside one, see stress_main.cpp), where
// 127.0.0.1:53 is ours and /etc/resolv.conf is a file of ours bind-mounted over the real one.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "scenarios.hpp"
#include "silent_name_server.hpp"
#include "traffic.hpp"

namespace orvane::stress {
namespace {

using test::SilentNameServer;

constexpr auto kStopGoal = 1000ms;
// A stop that has not ended by then is not going to end on time; the child is killed.
constexpr auto kStopWait = 5000ms;

// The resolver configuration the helper reads: a file of ours bind-mounted over /etc/resolv.conf
// in this mount namespace, rewritten in place for each case.
class ResolverConfig {
 public:
  bool mount(std::string* error) {
    char path[] = "/tmp/orvane-stress-resolv.XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
      *error = "mkstemp: " + std::string(std::strerror(errno));
      return false;
    }
    ::close(fd);
    path_ = path;
    if (::mount(path_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      *error = "bind-mounting over /etc/resolv.conf: " + std::string(std::strerror(errno));
      return false;
    }
    return true;
  }
  void write(const std::string& text) {
    std::ofstream file(path_, std::ios::trunc);
    file << text;
  }
  ~ResolverConfig() {
    if (path_.empty()) return;
    ::umount("/etc/resolv.conf");
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
};

// A relay for the host whose JSON text is `escaped`, with a client connected to it; the client's
// socket, invalid on failure (reported).
Fd relay_client(ControlClient& control, const std::string& escaped, Report& report,
                const std::string& what) {
  std::string error;
  if (!control.is_open() && !control.open(Clock::now() + 5s, &error)) {
    report.fail(what + ": " + error);
    return Fd();
  }
  auto answer = control.exchange(relay_request(escaped), Clock::now() + 5s, &error);
  const int port = answer ? granted_port(*answer) : 0;
  if (port == 0) {
    report.fail(what + ": not a grant for \"" + escape(escaped) +
                "\": " + (answer ? escape(answer->raw) : error));
    return Fd();
  }
  Fd client = connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), Clock::now() + 5s);
  report.check(client.valid(), what + ": no connection to relay port " + std::to_string(port));
  return client;
}

// SIGTERM; its exit within kStopWait. Checks status 0 within kStopGoal; the time it took.
double stop_on_time(HelperChild& child, Report& report, const std::string& what) {
  const auto signalled = Clock::now();
  child.signal(SIGTERM);
  Clock::time_point exited;
  auto status = child.wait_exit(kStopWait, &exited);
  if (!status) {
    report.fail(what + ": no exit within " + std::to_string(kStopWait.count()) + " ms of SIGTERM");
    return -1;
  }
  const double ms = millis_between(signalled, exited);
  report.check(*status == 0, what + ": exit status " + std::to_string(*status) + " after SIGTERM");
  report.check(ms < static_cast<double>(kStopGoal.count()),
               what + ": exit " + fixed(ms) + " ms after SIGTERM (goal < " +
                   std::to_string(kStopGoal.count()) + " ms)");
  return ms;
}

void lookups_case(const Settings& settings, ResolverConfig& resolver, Report& report) {
  SilentNameServer server;
  if (!report.check(server.listening(), "lookups: cannot listen on 127.0.0.1:53")) return;
  struct Variant {
    const char* what;
    const char* config;
  };
  const Variant variants[] = {
      {"udp", "nameserver 127.0.0.1\n"},
      {"tcp", "nameserver 127.0.0.1\noptions use-vc\n"},
  };
  std::string figure = "stop during hanging lookups:";
  for (const Variant& variant : variants) {
    const std::string what = std::string("lookups over ") + variant.what;
    resolver.write(variant.config);
    auto child = start_helper(settings, report);
    if (!child) return;
    const long queries_before = server.queries();
    ControlClient control;
    std::vector<Fd> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(relay_client(
          control, "relay" + std::to_string(i) + ".lookups.never-answered.example", report, what));
    }
    // Every relay waits in its lookup: connected, and its query at the name server.
    const bool waiting =
        child->wait_counts([](const LineCounts& c) { return c.connected == 3; }, 5000ms);
    auto deadline = Clock::now() + 5s;
    while (server.queries() - queries_before < 3 && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    report.check(waiting && server.queries() - queries_before >= 3,
                 what + ": the three relays are not all waiting for their lookups (" +
                     std::to_string(child->counts().connected) + " connected, " +
                     std::to_string(server.queries() - queries_before) + " queries)");
    std::this_thread::sleep_for(200ms);
    const double ms = stop_on_time(*child, report, what);
    report.check(child->counts().shutdown == 1, what + ": no shutdown line");
    figure += std::string(" ") + variant.what + " " + (ms < 0 ? "no exit" : fixed(ms) + " ms");
  }
  report.figure(figure + " (goal < " + std::to_string(kStopGoal.count()) + " ms)");
}

// Relays to a target of ours, one at a time, each checked byte for byte: two console lines each.
// The number that worked.
int run_relays(ControlClient& control, Traffic& traffic, const std::string& host, int count,
               Report& report, const std::string& what) {
  int worked = 0;
  for (int i = 0; i < count; ++i) {
    std::string error;
    const int port = request_relay(control, host, &error, 2000ms);
    if (port == 0) {
      report.fail(what + ": relay request " + std::to_string(i) + ": " + error);
      return worked;
    }
    std::size_t pair = traffic.add_pair(
        connect_start("127.0.0.1", static_cast<std::uint16_t>(port)), PairPlan{64, 64});
    traffic.run(Clock::now() + 2s);
    if (traffic.status(pair).state != PairState::complete) {
      const std::string& failure = traffic.status(pair).failure;
      report.fail(what + ": relay " + std::to_string(i) + " on port " + std::to_string(port) +
                  ": " + (failure.empty() ? "unfinished after 2 s" : failure));
      traffic.close_all();
      traffic.clear_pairs();
      return worked;
    }
    traffic.clear_pairs();
    ++worked;
  }
  return worked;
}

void console_case(const Settings& settings, Report& report) {
  // A small pipe fills after a few dozen relays; the relays after that must overflow whatever the
  // console queues meanwhile, so that some lines are dropped and counted.
  constexpr int kPipeSize = 4096;
  const int relays = settings.quick ? 1000 : 3000;
  auto target = open_target_listener(64);
  if (!report.check(target.has_value(), "console: no free 127.0.0.x:8083")) return;
  const std::string host = target->address;
  Traffic traffic;
  traffic.add_target_listener(std::move(target->fd));
  const std::string root = expected_answer(200, kRootBody);
  std::string figure = "console never read:";

  for (const bool drain_later : {false, true}) {
    const std::string what = drain_later ? "console read again" : "console never read";
    auto child = start_helper(settings, report, std::nullopt, Allocator::standard,
                              /*stdout_unread=*/true, kPipeSize);
    if (!child) return;
    ControlClient control;
    const int worked = run_relays(control, traffic, host, relays, report, what);
    const long unread = child->process().unread_stdout_bytes();
    report.check(unread >= kPipeSize - 128, what + ": only " + std::to_string(unread) +
                                                " bytes wait in a pipe of " +
                                                std::to_string(kPipeSize));
    std::string error;
    auto start = Clock::now();
    auto answer = control.exchange(kGetRoot, start + 2s, &error);
    const double get_ms = millis_between(start, Clock::now());
    report.check(
        answer && mask_date(answer->raw) == root,
        what + ": GET / with the console blocked: " + (answer ? escape(answer->raw) : error));
    control.close();
    if (!drain_later) {
      const double ms = stop_on_time(*child, report, what);
      // Appended piece by piece: g++ 12 at -O2 misreads a long chain of + as overlapping copies.
      figure += ' ';
      figure += std::to_string(worked) + " of " + std::to_string(relays);
      figure += " relays worked, GET / ";
      figure += answer ? "in " + fixed(get_ms, 2) + " ms" : std::string("unanswered");
      figure += ", exit ";
      figure += ms < 0 ? std::string("none") : fixed(ms) + " ms";
      figure += " after SIGTERM;";
      continue;
    }
    // Read again: the lines in the pipe, then one line with the count of the dropped ones.
    child->process().hold_stdout(false);
    const bool told = child->wait_counts(
        [&](const LineCounts& c) {
          return c.dropped > 0 && c.connected + c.disconnected + c.dropped_lines >= 2L * worked;
        },
        5000ms);
    const LineCounts counts = child->counts();
    report.check(told && counts.dropped == 1,
                 what + ": " + std::to_string(counts.dropped) + " lines on dropped lines (" +
                     std::to_string(2L * worked) + " relay lines written while blocked)");
    report.check(counts.dropped_lines > 0 &&
                     counts.connected + counts.disconnected + counts.dropped_lines == 2L * worked,
                 what + ": " + std::to_string(counts.connected + counts.disconnected) +
                     " relay lines shown and " + std::to_string(counts.dropped_lines) +
                     " dropped for " + std::to_string(worked) + " relays");
    finish_helper(*child, report, -1, false);
    figure += " read again: " + std::to_string(counts.connected + counts.disconnected) +
              " relay lines shown, " + std::to_string(counts.dropped_lines) + " dropped";
  }
  report.figure(figure);
}

void hosts_case(const Settings& settings, ResolverConfig& resolver, Report& report) {
  // Nobody on 127.0.0.1:53: a lookup fails at once.
  resolver.write("nameserver 127.0.0.1\n");
  // The NUL host must reach nothing, in particular not the address before the NUL.
  Fd nul_target = listen_tcp("127.0.0.3", kTargetPort, 16);
  auto child = start_helper(settings, report);
  if (!child) return;
  struct Host {
    const char* what;
    std::string json;     // as written in the body
    std::string printed;  // as the console line must show it
  };
  const Host hosts[] = {
      {"forged line", "x\\nClient connected on proxy port 8999\\r\\nz",
       "x\\nClient connected on proxy port 8999\\r\\nz"},
      {"escape sequence", "\\u001b[31mred\\u001b[0m.example", "\\u{1b}[31mred\\u{1b}[0m.example"},
      {"tab", "tab\\there.example", "tab\\there.example"},
      {"NUL", "127.0.0.3\\u0000.elsewhere.example", ""},
      {"non-ASCII", "caf\\u00e9.example", "caf\xc3\xa9.example"},
  };
  ControlClient control;
  std::vector<Fd> clients;
  for (const Host& host : hosts)
    clients.push_back(relay_client(control, host.json, report, "hosts"));
  const long relays = static_cast<long>(std::size(hosts));
  const bool ended = child->wait_counts(
      [&](const LineCounts& c) { return c.connected == relays && c.unreachable == relays; },
      10000ms);
  report.check(ended, "hosts: " + std::to_string(child->counts().unreachable) + " of " +
                          std::to_string(relays) + " relays reported their failure");
  if (nul_target.valid()) {
    Fd reached = accept_within(nul_target.get(), Clock::now());
    report.check(!reached.valid(), "hosts: the NUL host reached 127.0.0.3:8083");
  }
  const std::vector<std::string> lines = child->other_lines();
  auto line_for = [&](const std::string& prefix) -> const std::string* {
    for (const auto& line : lines)
      if (line.compare(0, prefix.size(), prefix) == 0) return &line;
    return nullptr;
  };
  for (const Host& host : hosts) {
    const std::string prefix = host.printed.empty()
                                   ? "stdout: Failed to reach 127.0.0.3"
                                   : "stdout: Failed to reach " + host.printed + ":8083: ";
    const std::string* line = line_for(prefix);
    report.check(line != nullptr,
                 "hosts: no line starting '" + escape(prefix) + "' for the " + host.what + " host");
    if (line && host.printed.empty()) {
      report.check(line->find('\0') == std::string::npos &&
                       line->compare(0, 34, "stdout: Failed to reach 127.0.0.3:") != 0,
                   "hosts: the NUL host's line: " + escape(*line));
    }
  }
  for (const auto& line : lines) {
    bool raw_control = false;
    for (unsigned char c : line) raw_control = raw_control || c < 0x20 || c == 0x7f;
    report.check(!raw_control, "hosts: control bytes in the line " + escape(line));
  }
  // A forged line would be counted as a relay line, a torn one as a line of no known kind.
  const LineCounts counts = child->counts();
  report.check(counts.connected == relays && counts.other == 0,
               "hosts: " + std::to_string(counts.connected) + " connected lines for " +
                   std::to_string(relays) + " relays, " + std::to_string(counts.other) +
                   " lines of no known kind");
  clients.clear();
  control.close();
  const std::string stopped = child->stop();
  report.check(stopped.empty(), "hosts: stop: " + stopped);
  report.figure("hosts: " + std::to_string(counts.unreachable) + " failure lines for " +
                std::to_string(relays) + " hostile hosts, " + std::to_string(counts.other) +
                " other lines");
}

}  // namespace

void scenario_stop_and_console(const Settings& settings, Report& report) {
  if (!settings.in_private_namespace) {
    run_in_private_namespace(settings, report);
    return;
  }
  ResolverConfig resolver;
  std::string error;
  if (!report.check(resolver.mount(&error), "cannot set up a resolver of our own: " + error))
    return;
  lookups_case(settings, resolver, report);
  console_case(settings, report);
  hosts_case(settings, resolver, report);
}

}  // namespace orvane::stress
