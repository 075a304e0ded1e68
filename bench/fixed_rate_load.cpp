// fixed_rate_load: GET requests at a fixed rate over keep-alive connections, open loop, with
// latency measured from when each request was due rather than when it could be sent, so a
// server that stalls is charged for every request it held up (wrk's closed loop sends nothing
// while it waits, which hides exactly those).
//
//   fixed_rate_load --address A:P --rate R [--connections C] [--seconds S] [--warm-up S]
//                   [--threads T] [--path /]
//
// The rate R (requests per second, all connections together) is split evenly over C connections
// (default 50), each given its own schedule, offset from the others so that they do not all fire
// at once; the connections are spread over T threads (default 2), each with one epoll loop.
// A connection sends its next request when it is due, or at once when the previous answer came
// late; the latency of each request runs from its due time to the end of its answer. Requests
// due in the first --warm-up seconds (default 1) are sent but not counted; then --seconds
// (default 10) are measured. Prints one line, latencies in microseconds:
//   RATE <rate asked> <rate achieved> <answers counted> <errors> <p50> <p90> <p99> <p99.9> <max>
// where the rate achieved counts the answers that ended within the window (below the rate asked
// when the server falls behind), and the latencies are those of the requests due in it.
// errors counts answers other than 2xx and connections the server closed (each reopened).
// IPv4 loopback only (any other address is refused); bounded: 30 s without any answer on a busy
// connection ends the run with status 1, and the run never goes on past its schedule by more
// than that.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;
constexpr auto kStall = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fixed_rate_load: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "fixed_rate_load: %s\nusage: fixed_rate_load --address 127.x.y.z:PORT --rate R "
               "[--connections 1..10000] [--seconds 1..300] [--warm-up 0..60] [--threads 1..16] "
               "[--path /]\n",
               why);
  std::exit(2);
}

sockaddr_in parse_loopback(const std::string& text) {
  auto colon = text.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    usage("--address must be IPv4 A:P");
  }
  if ((ntohl(address.sin_addr.s_addr) >> 24) != 127) usage("--address must be on 127.0.0.0/8");
  int port = std::atoi(text.c_str() + colon + 1);
  if (port < 1 || port > 65535) usage("--address needs a port 1..65535");
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

struct Connection {
  int fd = -1;
  Clock::time_point next_due;  // of the request to send next, or of the one in flight
  bool in_flight = false;
  std::string received;  // the answer read so far
};

struct Totals {
  std::vector<std::uint32_t> latencies_us;  // of the requests due in the measured window
  long errors = 0;
  long answered_in_window = 0;  // answers that ended within the window, whenever they were due
};

// Length of the whole answer at the front of `data` once its head and body are in, else 0.
std::size_t complete_answer(const std::string& data) {
  auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::size_t length = 0;
  for (std::size_t at = data.find("\r\n"); at < head_end; at = data.find("\r\n", at + 2)) {
    if (::strncasecmp(data.c_str() + at + 2, "content-length:", 15) == 0) {
      length = std::strtoul(data.c_str() + at + 17, nullptr, 10);
    }
  }
  std::size_t total = head_end + 4 + length;
  return data.size() >= total ? total : 0;
}

class Worker {
 public:
  Worker(const sockaddr_in& address, std::string request, int connections, Nanos interval,
         Nanos offset_step, int first_index, Clock::time_point start, Clock::time_point count_from,
         Clock::time_point end)
      : address_(address),
        request_(std::move(request)),
        interval_(interval),
        count_from_(count_from),
        end_(end) {
    poller_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller_ < 0) fail("epoll_create1");
    connections_.resize(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i) {
      auto& connection = connections_[static_cast<std::size_t>(i)];
      connection.next_due = start + offset_step * (first_index + i);
      open(i);
    }
  }
  ~Worker() {
    for (auto& connection : connections_) ::close(connection.fd);
    ::close(poller_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run() {
    epoll_event ready[256];
    auto last_progress = Clock::now();  // the last request sent or answer read
    for (;;) {
      auto now = Clock::now();
      bool waiting = false, pending = false;
      auto wake = now + std::chrono::milliseconds(100);
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        auto& connection = connections_[i];
        if (!connection.in_flight && connection.next_due < end_) {
          if (connection.next_due <= now) {
            send_request(static_cast<int>(i));
            last_progress = now;
          } else {
            wake = std::min(wake, connection.next_due);
            pending = true;
          }
        }
        waiting = waiting || connection.in_flight;
      }
      if (!waiting && !pending) return;  // every schedule has run out and every answer is in
      if (waiting && now - last_progress > kStall) {
        errno = ETIMEDOUT;
        fail("no answer");
      }
      // Nanosecond timeouts: a millisecond one would add its rounding to every latency.
      auto wait = std::clamp<Nanos>(wake - Clock::now(), Nanos{0}, std::chrono::milliseconds(100));
      timespec timeout{0, static_cast<long>(wait.count())};
      int count = ::epoll_pwait2(poller_, ready, 256, &timeout, nullptr);
      if (count < 0 && errno != EINTR) fail("epoll_pwait2");
      for (int k = 0; k < count; ++k) {
        if (read_answers(static_cast<int>(ready[k].data.u32))) last_progress = Clock::now();
      }
    }
  }

  Totals& totals() { return totals_; }

 private:
  void open(int index) {
    auto& connection = connections_[static_cast<std::size_t>(index)];
    if (connection.fd >= 0) ::close(connection.fd);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      fail("connect");
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(index);
    if (::epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &event) != 0) fail("epoll_ctl");
    connection.fd = fd;
    connection.in_flight = false;
    connection.received.clear();
  }

  void send_request(int index) {
    auto& connection = connections_[static_cast<std::size_t>(index)];
    // A request head is far smaller than a socket's buffer: one send takes it whole.
    ssize_t put = ::send(connection.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
    if (put != static_cast<ssize_t>(request_.size())) {
      ++totals_.errors;
      open(index);
      return;  // stays due: sent on the fresh connection at the next pass
    }
    connection.in_flight = true;
  }

  // Whether an answer was completed.
  bool read_answers(int index) {
    auto& connection = connections_[static_cast<std::size_t>(index)];
    char buffer[16384];
    ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (got <= 0) {  // closed or reset: an answer lost if one was awaited
      if (connection.in_flight) finish(connection, false);
      ++totals_.errors;
      open(index);
      return false;
    }
    connection.received.append(buffer, static_cast<std::size_t>(got));
    std::size_t length = complete_answer(connection.received);
    if (length == 0 || !connection.in_flight) return false;
    bool ok = connection.received.compare(0, 10, "HTTP/1.1 2") == 0;
    connection.received.erase(0, length);
    finish(connection, ok);
    return true;
  }

  void finish(Connection& connection, bool ok) {
    auto now = Clock::now();
    if (ok && now >= count_from_ && now < end_) ++totals_.answered_in_window;
    if (connection.next_due >= count_from_) {
      if (ok) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - connection.next_due);
        totals_.latencies_us.push_back(static_cast<std::uint32_t>(
            std::clamp<long>(us.count(), 0, std::numeric_limits<std::uint32_t>::max())));
      } else {
        ++totals_.errors;
      }
    }
    connection.in_flight = false;
    connection.next_due += interval_;
  }

  sockaddr_in address_;
  std::string request_;
  Nanos interval_;
  Clock::time_point count_from_, end_;
  int poller_ = -1;
  std::vector<Connection> connections_;
  Totals totals_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string address_text, path = "/";
  double rate = 0, seconds = 10, warm_up = 1;
  int connections = 50, threads = 2;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (i + 1 >= argc) usage(("no value for " + name).c_str());
    std::string value = argv[i + 1];
    if (name == "--address")
      address_text = value;
    else if (name == "--rate")
      rate = std::atof(value.c_str());
    else if (name == "--connections")
      connections = std::atoi(value.c_str());
    else if (name == "--seconds")
      seconds = std::atof(value.c_str());
    else if (name == "--warm-up")
      warm_up = std::atof(value.c_str());
    else if (name == "--threads")
      threads = std::atoi(value.c_str());
    else if (name == "--path")
      path = value;
    else
      usage(("unknown option " + name).c_str());
  }
  sockaddr_in address = parse_loopback(address_text);
  if (!(rate >= 1 && rate <= 10e6)) usage("--rate must be 1..10000000 requests per second");
  if (connections < 1 || connections > 10000) usage("--connections must be 1..10000");
  if (!(seconds >= 1 && seconds <= 300) || !(warm_up >= 0 && warm_up <= 60)) {
    usage("--seconds must be 1..300 and --warm-up 0..60");
  }
  if (threads < 1 || threads > 16 || threads > connections) usage("--threads must be 1..16");
  if (path.empty() || path[0] != '/' || path.find_first_of(" \r\n") != std::string::npos) {
    usage("--path must start with / and hold no spaces or line ends");
  }
  if (rate * (seconds + warm_up) > 200e6) usage("rate x seconds must stay under 200 million");

  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + address_text + "\r\n\r\n";
  // Each connection's own period, and the step between connections' first due times, so the
  // whole set keeps the rate asked for evenly.
  Nanos interval{static_cast<long>(1e9 * connections / rate)};
  Nanos offset_step{static_cast<long>(1e9 / rate)};
  auto start = Clock::now() + std::chrono::milliseconds(50);
  auto count_from =
      start + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(warm_up));
  auto end = count_from + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(seconds));

  std::vector<std::unique_ptr<Worker>> workers;
  int first = 0;
  for (int t = 0; t < threads; ++t) {
    int mine = connections / threads + (t < connections % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(address, request, mine, interval, offset_step, first,
                                               start, count_from, end));
    first += mine;
  }
  std::vector<std::thread> running;
  for (auto& worker : workers) running.emplace_back([&worker] { worker->run(); });
  for (auto& thread : running) thread.join();

  std::vector<std::uint32_t> all;
  long errors = 0, answered_in_window = 0;
  for (auto& worker : workers) {
    auto& totals = worker->totals();
    all.insert(all.end(), totals.latencies_us.begin(), totals.latencies_us.end());
    errors += totals.errors;
    answered_in_window += totals.answered_in_window;
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double fraction) -> long {
    if (all.empty()) return -1;
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(all.size()));
    return all[std::min(all.size() - 1, index)];
  };
  std::printf("RATE %.0f %.1f %zu %ld %ld %ld %ld %ld %ld\n", rate,
              static_cast<double>(answered_in_window) / seconds, all.size(), errors, at(0.50),
              at(0.90), at(0.99), at(0.999), all.empty() ? -1L : static_cast<long>(all.back()));
  return 0;
}
