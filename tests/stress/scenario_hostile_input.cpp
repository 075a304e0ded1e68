// Hostile input: many clients send random and mutated requests (random bytes, mutations of valid
// requests, oversized heads, broken chunked bodies, pipelines) from seeded generators, while a
// checker keeps sending well-formed requests and requires the exact answer to every one. The
// helper stays up, and its memory and descriptors come back once the hostile connections close.
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <random>
#include <thread>

#include "rig.hpp"
#include "scenarios.hpp"
#include "traffic.hpp"

namespace orvane::stress {
namespace {

// Resident memory may end this much above its level after the warm-up, which ran the same
// generators (minus relay requests) for a few seconds. Oversized heads make a connection's buffer
// grow step by step to 408 KiB; freed, those blocks stay in the arena for reuse, so the level
// after the run depends on how many were alive at the busiest moment, which is a matter of
// timing: this allows ten more than in the warm-up (measured: +144 KiB after 60 s). A leak of
// 64 bytes per hostile connection would exceed it within the first 65,000 connections, one
// buffer per 1,000 connections far sooner.
constexpr long kRssToleranceKib = 4096;

// How many relay requests that could be granted the generators may send in one run: a granted
// relay that nobody connects to holds its port for 10 s, and the port range is shared.
constexpr int kRelayBudget = 200;
constexpr int kRelayBudgetQuick = 40;

struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<int> relay_budget{0};
  std::atomic<long> connections{0};
  std::atomic<long> answers{0};  // hostile connections that got any answer bytes
  std::atomic<long> grants_seen{0};
  std::atomic<long> bad_answers{0};  // answer bytes that do not start with a status line
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<long> kinds[6] = {};
};

enum Kind { random_bytes, mutated, huge_head, bad_chunked, pipeline, cut_short };
const char* const kKindNames[] = {"random",      "mutated",  "huge-head",
                                  "bad-chunked", "pipeline", "cut-short"};

class Generator {
 public:
  Generator(std::uint64_t seed, std::string host, Shared& shared)
      : rng_(seed), host_(std::move(host)), shared_(shared) {}

  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(int one_in) { return below(static_cast<std::uint64_t>(one_in)) == 0; }

  // One hostile case; `kind` says which family it came from.
  std::string next(Kind& kind) {
    kind = static_cast<Kind>(below(6));
    switch (kind) {
      case random_bytes:
        return random_text();
      case mutated:
        return mutate(valid_request());
      case huge_head:
        return oversized_head();
      case bad_chunked:
        return broken_chunked();
      case pipeline:
        return pipelined();
      case cut_short: {
        std::string request = valid_request();
        return request.substr(0, below(request.size()) + 1);
      }
    }
    return {};
  }

 private:
  std::string random_text() {
    std::size_t size = 1 + below(chance(8) ? 65536 : 2048);
    std::string text(size, '\0');
    bool printable = chance(2);
    for (char& c : text) c = static_cast<char>(printable ? 32 + below(95) : below(256));
    if (chance(3)) text.insert(0, chance(2) ? "GET " : "POST /wsproxy HTTP/1.1\r\n");
    return text;
  }

  // A relay request that could be granted, while the run's budget for them lasts.
  bool relay_allowed() {
    if (shared_.relay_budget.load() <= 0) return false;
    return shared_.relay_budget.fetch_sub(1) > 0;
  }

  std::string valid_request() {
    static const std::string corpus[] = {
        "GET / HTTP/1.1\r\nhost: 127.0.0.1:45510\r\n\r\n",
        "GET /version HTTP/1.1\r\nhost: 127.0.0.1:45510\r\nuser-agent: hostile\r\naccept: "
        "*/*\r\n\r\n",
        "HEAD / HTTP/1.1\r\n\r\n",
        "OPTIONS /wsproxy HTTP/1.1\r\norigin: "
        "https://example.com\r\naccess-control-request-method: POST\r\n\r\n",
        "GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n",
        "GET http://127.0.0.1:45510/version HTTP/1.1\r\n\r\n",
        "GET /?q=1&r=%20 HTTP/1.1\r\nconnection: close\r\n\r\n",
        "POST /wsproxy HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: "
        "12\r\n\r\n{\"host\": 12}",
        "POST /wsproxy HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n5\r\n[\"x\",\r\n3\r\n "
        "1]\r\n0\r\n\r\n",
        "POST /wsproxy HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 2\r\n\r\n{}",
        "POST /wsproxy HTTP/1.1\r\ncontent-length: 40\r\n\r\n{\"host\": [\"a\", {\"b\": [1, 2, "
        "{\"c\": null}]}]}",
        "POST /other HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello",
        "GET / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\ntrailer: "
        "x\r\n\r\n",
        "PUT /wsproxy HTTP/1.1\r\ncontent-length: 0\r\n\r\n",
        "\r\n\nGET / HTTP/1.1\nhost: bare-lf\n\n",
    };
    if (chance(10) && relay_allowed()) {
      std::string body = chance(2) ? "{\"host\": \"" + host_ + "\"}" : "[\"" + host_ + "\"]";
      return "POST /wsproxy HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return corpus[below(std::size(corpus))];
  }

  std::string mutate(std::string text) {
    static const char odd_bytes[] = {'\0', '\r', '\n', ' ', '\t', ':',    '"',    '{',    '}', '[',
                                     ']',  ',',  '0',  'f', ';',  '\x7f', '\x80', '\xff', '%', '/'};
    int count = 1 + static_cast<int>(below(8));
    for (int i = 0; i < count && !text.empty(); ++i) {
      std::size_t at = below(text.size());
      switch (below(8)) {
        case 0:
          text[at] = static_cast<char>(text[at] ^ (1 << below(8)));
          break;
        case 1:
          text[at] = odd_bytes[below(sizeof odd_bytes)];
          break;
        case 2: {
          std::string inserted(1 + below(16), '\0');
          for (char& c : inserted) c = static_cast<char>(below(256));
          text.insert(at, inserted);
          break;
        }
        case 3:
          text.erase(at, 1 + below(32));
          break;
        case 4: {
          std::size_t length = 1 + below(std::min<std::size_t>(64, text.size() - at));
          text.insert(below(text.size()), text.substr(at, length));
          break;
        }
        case 5:
          text.resize(at + 1);
          break;
        case 6:
          text.insert(at, chance(2) ? "99999999999999999999" : "-1");
          break;
        case 7:
          text[at] = static_cast<char>(std::isupper(static_cast<unsigned char>(text[at]))
                                           ? std::tolower(static_cast<unsigned char>(text[at]))
                                           : std::toupper(static_cast<unsigned char>(text[at])));
          break;
      }
    }
    return text;
  }

  std::string oversized_head() {
    switch (below(5)) {
      case 0:  // one enormous field value
        return "GET / HTTP/1.1\r\nx-big: " + std::string(420000 + below(200000), 'a') + "\r\n\r\n";
      case 1: {  // too many fields
        std::string head = "GET / HTTP/1.1\r\n";
        int fields = 101 + static_cast<int>(below(400));
        for (int i = 0; i < fields; ++i) head += "x-f" + std::to_string(i) + ": v\r\n";
        return head + "\r\n";
      }
      case 2:  // a target past its limit
        return "GET /" + std::string(65535 + below(40000), 'p') + " HTTP/1.1\r\n\r\n";
      case 3: {  // many long lines adding up past the buffered-head limit
        std::string head = "POST /wsproxy HTTP/1.1\r\n";
        while (head.size() < 430000) head += "x-line: " + std::string(900, 'l') + "\r\n";
        return head;
      }
      default:  // a head that never ends, continuation lines included
        return "GET / HTTP/1.1\r\nx-fold: a\r\n" + std::string(450000, ' ');
    }
  }

  std::string broken_chunked() {
    static const std::string bodies[] = {
        "zz\r\nhello\r\n0\r\n\r\n", "ffffffffffffffffffff\r\nhello\r\n0\r\n\r\n",
        "5\r\nhelloXX0\r\n\r\n",    "-1\r\nx\r\n0\r\n\r\n",
        " 5\r\nhello\r\n0\r\n\r\n", "5\r\nhel",
        "5\r\nhello\r\n0\r\n",      "0\r\nx-t: 1\r\nx-u: 2\r\n",
        "3\r\n{}\r\n\r\n0\r\n\r\n", "5\r\nhello\r\n5\r\n",
    };
    std::string framing = below(4) == 0   ? "transfer-encoding: gzip, chunked\r\n"
                          : below(3) == 0 ? "transfer-encoding: chunked\r\ncontent-length: 5\r\n"
                                          : "transfer-encoding: chunked\r\n";
    std::string body;
    switch (below(4)) {
      case 0:
        body = "5;" + std::string(5000 + below(20000), 'e') + "\r\nhello\r\n0\r\n\r\n";
        break;
      case 1: {
        body = "0\r\n";
        int trailers = 50 + static_cast<int>(below(300));
        for (int i = 0; i < trailers; ++i)
          body += "x-trailer-" + std::to_string(i) + ": " + std::string(100, 't') + "\r\n";
        body += "\r\n";
        break;
      }
      default:
        body = bodies[below(std::size(bodies))];
        break;
    }
    return "POST /wsproxy HTTP/1.1\r\nhost: 127.0.0.1:45510\r\n" + framing + "\r\n" + body;
  }

  std::string pipelined() {
    std::string text;
    int count = 2 + static_cast<int>(below(19));
    for (int i = 0; i < count; ++i) {
      switch (below(4)) {
        case 0:
          text += mutate(valid_request());
          break;
        case 1:
          if (i == count - 1) {
            text += broken_chunked();
            break;
          }
          [[fallthrough]];
        default:
          text += valid_request();
          break;
      }
    }
    return text;
  }

  std::mt19937_64 rng_;
  std::string host_;
  Shared& shared_;
};

// Sends one case on a fresh connection in a few pieces, half-closes now and then, reads what
// comes back for a short while, and closes (with a reset now and then).
void play(Generator& generator, Shared& shared) {
  Kind kind;
  std::string bytes = generator.next(kind);
  ++shared.kinds[kind];
  int code = 0;
  Fd fd = connect_tcp("127.0.0.1", kControlPort, Clock::now() + 5s, &code);
  if (!fd.valid()) return;
  ++shared.connections;
  auto deadline = Clock::now() + 2s;
  std::size_t pieces = 1 + generator.below(4);
  std::size_t at = 0;
  for (std::size_t piece = 0; piece < pieces && at < bytes.size(); ++piece) {
    std::size_t size =
        piece + 1 == pieces ? bytes.size() - at : generator.below(bytes.size() - at) + 1;
    if (!send_all(fd.get(), std::string_view(bytes).substr(at, size), deadline)) break;
    at += size;
  }
  shared.bytes_sent += at;
  if (generator.chance(2)) ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  read_until_quiet(fd.get(), answer, 100ms, Clock::now() + 1s, 65536);
  if (!answer.empty()) {
    ++shared.answers;
    if (answer.compare(0, 7, "HTTP/1.") != 0) ++shared.bad_answers;
    for (std::size_t found = 0;
         (found = answer.find("\"success\": true", found)) != std::string::npos; ++found) {
      ++shared.grants_seen;
    }
  }
  if (generator.chance(4)) test::close_with_reset(fd);
}

void run_hostile(const Settings& settings, const std::string& host, int clients,
                 std::chrono::milliseconds length, Shared& shared, std::uint64_t seed_base) {
  std::vector<std::thread> threads;
  auto end = Clock::now() + length;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Generator generator(settings.seed * 7919 + seed_base + static_cast<std::uint64_t>(i), host,
                          shared);
      while (!shared.stop && Clock::now() < end) play(generator, shared);
    });
  }
  for (auto& thread : threads) thread.join();
}

struct CheckerTally {
  long requests = 0;
  long wrong = 0;
  long relays = 0;
  std::vector<double> latency_ms;
};

// Well-formed requests in turn on a kept-alive connection (opened anew now and then); every answer
// must be exact, and every tenth request is a relay that is used and checked byte for byte.
void run_checker(const std::string& host, Traffic& traffic, Shared& shared, CheckerTally& tally,
                 Report& report) {
  struct Exchange {
    std::string request;
    std::string answer;
  };
  const Exchange fixed_exchanges[] = {
      {kGetRoot, expected_answer(200, kRootBody)},
      {"GET /version HTTP/1.1\r\nhost: 127.0.0.1:45510\r\n\r\n",
       expected_answer(200, "{\"version\": \"1.0.0\"}")},
      {"OPTIONS /wsproxy HTTP/1.1\r\norigin: https://example.com\r\n\r\n",
       expected_answer(200, "")},
      {"GET /missing HTTP/1.1\r\n\r\n", expected_answer(404, "")},
      {"POST /wsproxy HTTP/1.1\r\ncontent-length: 13\r\n\r\n{\"host\": 123}",
       expected_answer(400, "")},
  };
  ControlClient control;
  for (long n = 0; !shared.stop; ++n) {
    if (n % 25 == 0) control.close();
    std::string error;
    auto start = Clock::now();
    if (n % 10 == 9) {
      int port = request_relay(control, host, &error);
      tally.latency_ms.push_back(millis_between(start, Clock::now()));
      ++tally.requests;
      if (port == 0) {
        if (++tally.wrong <= 5) report.fail("checker relay request: " + error);
        control.close();
        continue;
      }
      int code = 0;
      std::size_t pair =
          traffic.add_pair(connect_start("127.0.0.1", static_cast<std::uint16_t>(port), &code),
                           PairPlan{8192, 8192});
      traffic.run(Clock::now() + 10s);
      const PairStatus& status = traffic.status(pair);
      ++tally.relays;
      if (status.state != PairState::complete) {
        if (++tally.wrong <= 5)
          report.fail("checker relay on port " + std::to_string(port) + ": " +
                      (status.failure.empty() ? "unfinished" : status.failure));
        traffic.close_all();
      }
      traffic.clear_pairs();
      continue;
    }
    const Exchange& exchange = fixed_exchanges[n % std::size(fixed_exchanges)];
    if (!control.is_open() && !control.open(Clock::now() + 10s, &error)) {
      if (++tally.wrong <= 5) report.fail("checker: " + error);
      continue;
    }
    auto answer = control.exchange(exchange.request, Clock::now() + 10s, &error);
    tally.latency_ms.push_back(millis_between(start, Clock::now()));
    ++tally.requests;
    if (!answer || mask_date(answer->raw) != exchange.answer) {
      if (++tally.wrong <= 5) {
        report.fail("checker: '" + escape(exchange.request, 40) + "' answered " +
                    (answer ? escape(answer->raw) : error));
      }
      control.close();
    }
  }
  control.close();
}

}  // namespace

void scenario_hostile_input(const Settings& settings, Report& report) {
  const int clients = settings.quick ? 6 : 16;
  const auto length = settings.quick ? 5000ms : 60000ms;
  const auto warm_up = settings.quick ? 1500ms : 5000ms;
  auto rig = Rig::start(settings, report, {.allocator = Allocator::one_arena});
  if (!rig) return;
  const std::string& host = rig->host;
  auto& child = rig->child;
  const long fds_start = rig->fds_start;

  // Warm-up: the same generators (other seeds), without relay requests.
  Shared warm;
  run_hostile(settings, host, clients, warm_up, warm, 1000000);
  child->wait_fds(fds_start, 10000ms);
  std::this_thread::sleep_for(300ms);
  const long rss_start = child->rss_kib();
  const long serving_errors_before = child->counts().serving_errors;

  Shared shared;
  shared.relay_budget = settings.quick ? kRelayBudgetQuick : kRelayBudget;
  CheckerTally tally;
  auto start = Clock::now();
  std::thread checker([&] { run_checker(host, rig->traffic, shared, tally, report); });
  run_hostile(settings, host, clients, length, shared, 0);
  shared.stop = true;
  checker.join();
  const double seconds = seconds_since(start);

  report.check(child->running(), "the helper ended under hostile input");
  report.check(tally.wrong == 0, std::to_string(tally.wrong) + " of " +
                                     std::to_string(tally.requests) +
                                     " well-formed requests not answered exactly");
  report.check(tally.requests > 0, "the checker sent nothing");
  report.check(shared.bad_answers == 0,
               std::to_string(shared.bad_answers.load()) +
                   " hostile connections got bytes that are not an HTTP answer");
  report.check(rig->traffic.unknown_targets() == 0, std::to_string(rig->traffic.unknown_targets()) +
                                                        " target connections carried no known tag");
  // Granted relays nobody uses end after their 10 s.
  const long fds_after = child->wait_fds(fds_start, 15000ms);
  report.check(fds_after == fds_start, "open descriptors " + std::to_string(fds_after) +
                                           " after the run, " + std::to_string(fds_start) +
                                           " before");
  std::this_thread::sleep_for(300ms);
  const long rss_after = child->rss_kib();
  if (settings.memory_checked()) {
    report.check(rss_after - rss_start <= kRssToleranceKib,
                 "resident memory " + std::to_string(rss_after) + " KiB after the run, " +
                     std::to_string(rss_start) + " KiB before (tolerance " +
                     std::to_string(kRssToleranceKib) + " KiB)");
  }
  const long serving_errors = child->counts().serving_errors - serving_errors_before;
  finish_helper(*child, report, tally.relays, true);

  std::string kinds;
  for (int k = 0; k < 6; ++k)
    kinds +=
        std::string(k ? " " : "") + kKindNames[k] + " " + std::to_string(shared.kinds[k].load());
  std::vector<double> sample = tally.latency_ms;
  report.figure(std::to_string(clients) + " hostile clients for " + fixed(seconds) +
                " s: " + std::to_string(shared.connections.load()) + " connections (" + kinds +
                "), " + mib(shared.bytes_sent) + " sent, " + std::to_string(shared.answers.load()) +
                " answered, " + std::to_string(shared.grants_seen.load()) + " relays granted, " +
                std::to_string(serving_errors) + " 'Error serving connection' lines");
  report.figure("checker " + std::to_string(tally.requests - tally.wrong) + "/" +
                std::to_string(tally.requests) + " exact (" + std::to_string(tally.relays) +
                " relays), p50 " + fixed(percentile(sample, 0.5), 3) + " ms, p99 " +
                fixed(percentile(sample, 0.99), 3) + " ms");
  report.figure("fds " + std::to_string(fds_start) + " -> " + std::to_string(fds_after));
  report.figure("rss " + std::to_string(rss_start) + " -> " + std::to_string(rss_after) + " KiB (" +
                (settings.memory_checked()
                     ? "tolerance +" + std::to_string(kRssToleranceKib) + " KiB"
                     : "not checked: sanitizer build") +
                ")");
}

}  // namespace orvane::stress
