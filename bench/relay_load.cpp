// relay_load: the load generator of bench/relay_bench.sh. It plays both ends of one relayed
// connection: it listens as the target, connects as the client to the relay's entry (or straight
// to its own target for the direct baseline), and then moves bytes between the two.
//
//   relay_load one-way    --target A:P --entry A:P [--bytes N] [--pid PID]
//   relay_load both-ways  --target A:P --entry A:P [--bytes N] [--pid PID]
//   relay_load ping-pong  --target A:P --entry A:P [--round-trips N] [--pid PID]
//
//   relay_load cycles     --control A:P --target A:P [--clients N] [--seconds S] [--warm-up S]
//                         [--pid PID]
//   relay_load hold       --control A:P --target A:P [--relays N] --pid PID
//   relay_load many       --target A:P (--control A:P | --entry A:P) [--relays N] [--bytes N]
//                         [--threads T] [--pid PID]
//
// one-way sends N bytes client to target; both-ways sends N bytes each way at once; ping-pong
// bounces a 64-byte message off the target N times (after 200 unmeasured ones). With --pid, the
// user and system time that process used during the measurement is reported (from
// /proc/PID/stat), so the relay's CPU cost per byte can be worked out. Prints one line:
//   RESULT <seconds> <bytes moved> <cpu ticks of PID or -1> <clock ticks per second> <median round
//   trip in us or -1>
//
// cycles and hold ask the helper's control server (--control) for each relay themselves, with
// POST "/wsproxy" and the body {"host": "<address of --target>"}, over one keep-alive connection
// per client; the helper's relay then reaches --target (whose port must be the relay's target
// port). cycles runs N clients in parallel (default 50), each repeating: request a relay,
// connect to it, send 64 bytes and read them back (the target echoes them), close. After
// --warm-up seconds (default 1) it counts the cycles completed in --seconds (default 10):
//   CYCLES <seconds> <cycles> <busy answers (503)> <median cycle ms> <p99 cycle ms> <cpu ticks of
//   PID or -1> <clock ticks per second>
// hold opens N relays one after another (default 500), each carrying 32 KiB each way (so both
// of its copy buffers have been filled) and then left open mid-copy, and reads the VmRSS and
// descriptor count of --pid (the helper) before (after 20 relays opened and closed to warm up),
// while all N are held, and after closing them:
//   HOLD <relays> <VmRSS before KiB> <VmRSS held KiB> <VmRSS after KiB> <fds before> <fds held>
// many opens N relays (default 500) and then sends --bytes through each of them at once, client
// to target (the relays dealt over --threads groups, default 1, each with one thread sending on
// its clients and one receiving on its targets; each target must receive exactly its client's
// bytes); with --control it asks the helper for each relay,
// with --entry it connects to a relay that takes any number of connections (haproxy). With
// --pid, that process's CPU time and context switches (all its threads) over the copy:
//   MANY <relays> <seconds> <bytes moved> <cpu ticks of PID or -1> <clock ticks per second>
//   <context switches of PID or -1>
// IPv4 loopback only; every wait is bounded (30 s without progress ends the run with status 1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStallMillis = 30000;
constexpr std::size_t kChunk = 256 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_load: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in parse_address(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    errno = EINVAL;
    fail("address " + text);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    errno = EINVAL;
    fail("address " + text);
  }
  return address;
}

void wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kStallMillis);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    errno = ETIMEDOUT;
    fail("no progress");
  }
  if (ready < 0) fail("poll");
}

void no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    wait_for(fd, POLLOUT);
    ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      fail("send");
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

void receive_exactly(int fd, char* buffer, std::size_t buffer_size, std::size_t total) {
  while (total > 0) {
    wait_for(fd, POLLIN);
    ssize_t got = ::recv(fd, buffer, std::min(buffer_size, total), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      fail("recv");
    }
    if (got == 0) {
      errno = EPIPE;
      fail("stream ended early");
    }
    total -= static_cast<std::size_t>(got);
  }
}

// Sends `total` bytes in chunks, then ends the stream.
void send_stream(int fd, std::size_t total) {
  std::vector<char> chunk(kChunk, 'x');
  for (std::size_t left = total; left > 0;) {
    std::size_t size = std::min(left, chunk.size());
    send_all(fd, chunk.data(), size);
    left -= size;
  }
  ::shutdown(fd, SHUT_WR);
}

void receive_stream(int fd, std::size_t total) {
  std::vector<char> buffer(kChunk);
  receive_exactly(fd, buffer.data(), buffer.size(), total);
}

long cpu_ticks(long pid) {
  if (pid <= 0) return -1;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  // Fields after the command name (which may hold spaces) start at field 3; utime and stime
  // are fields 14 and 15.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stol(field);
    if (index == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Voluntary and involuntary switches of every thread the process has now (a thread that has
// ended takes its count with it).
long context_switches(long pid) {
  if (pid <= 0) return -1;
  std::error_code ec;
  long total = 0;
  bool any = false;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
        any = true;
      }
    }
  }
  return any ? total : -1;
}

long vm_rss_kib(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long open_descriptors(long pid) {
  std::error_code ec;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int connect_to(const sockaddr_in& address, const std::string& what) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("connect to " + what);
  }
  no_delay(fd);
  return fd;
}

// A non-blocking listener: several threads may wait on it, and the one that loses the race for
// a connection must not block in accept.
int listen_on(const sockaddr_in& address, const std::string& what, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    fail("listen on " + what);
  }
  return fd;
}

// Reads until the peer ends the stream (whatever it still sends is dropped).
void drain_to_end(int fd) {
  char buffer[512];
  for (;;) {
    wait_for(fd, POLLIN);
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return;
    if (got < 0 && errno != EAGAIN && errno != EINTR) return;  // a reset ends it too
  }
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One keep-alive connection to the control server, asking it for relays.
class ControlClient {
 public:
  ControlClient(const sockaddr_in& control, std::string control_text, const std::string& host)
      : control_(control), control_text_(std::move(control_text)) {
    std::string body = "{\"host\": \"" + host + "\"}";
    request_ =
        "POST /wsproxy HTTP/1.1\r\nHost: " + control_text_ +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
  }
  ~ControlClient() { disconnect(); }
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // The relay's port, or nullopt with *status set (503 when all relay ports are taken).
  std::optional<std::uint16_t> request_relay(int* status) {
    // A keep-alive connection the server has closed meanwhile shows as an early end: once more
    // on a new connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool fresh = fd_ < 0;
      if (fresh) fd_ = connect_to(control_, control_text_);
      std::string head, body;
      if (!send_request() || !read_answer(&head, &body)) {
        disconnect();
        if (fresh) {
          errno = EPIPE;
          fail("the control server closed before answering");
        }
        continue;
      }
      *status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
      if (lower(head).find("\r\nconnection: close") != std::string::npos) disconnect();
      if (*status != 200) return std::nullopt;
      auto key = body.find("\"port\"");
      auto digits = key == std::string::npos ? key : body.find_first_of("0123456789", key);
      if (digits == std::string::npos) return std::nullopt;
      return static_cast<std::uint16_t>(std::atoi(body.c_str() + digits));
    }
    return std::nullopt;
  }

 private:
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffered_.clear();
  }

  // False when the connection turns out closed.
  bool send_request() {
    for (std::size_t sent = 0; sent < request_.size();) {
      wait_for(fd_, POLLOUT);
      ssize_t put =
          ::send(fd_, request_.data() + sent, request_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      sent += static_cast<std::size_t>(put);
    }
    return true;
  }

  // One whole answer (head and Content-Length body); false when the stream ended before it.
  bool read_answer(std::string* head, std::string* body) {
    char chunk[4096];
    std::size_t head_end;
    while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive_some(chunk, sizeof chunk)) return false;
    }
    *head = buffered_.substr(0, head_end + 2);
    std::size_t length = 0;
    std::string folded = lower(*head);
    auto field = folded.find("\r\ncontent-length:");
    if (field != std::string::npos) length = std::stoul(folded.substr(field + 17));
    while (buffered_.size() < head_end + 4 + length) {
      if (!receive_some(chunk, sizeof chunk)) return false;
    }
    *body = buffered_.substr(head_end + 4, length);
    buffered_.erase(0, head_end + 4 + length);
    return true;
  }

  bool receive_some(char* chunk, std::size_t size) {
    for (;;) {
      wait_for(fd_, POLLIN);
      ssize_t got = ::recv(fd_, chunk, size, MSG_DONTWAIT);
      if (got > 0) {
        buffered_.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    }
  }

  sockaddr_in control_;
  std::string control_text_;
  std::string request_;
  std::string buffered_;
  int fd_ = -1;
};

constexpr std::size_t kSmallMessage = 64;

// The target side of the relays, one thread for all of them: accepts, answers the first 64 bytes
// of each connection with 64 bytes, reads it to the end and closes it. Returns once `stop` is set
// and 100 ms have passed without anything happening.
void echo_targets(int listener, const std::atomic<bool>& stop) {
  int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) fail("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  std::unordered_map<int, std::size_t> received;  // per connection, bytes so far
  const std::vector<char> answer(kSmallMessage, 'e');
  epoll_event ready[256];
  for (;;) {
    int count = ::epoll_wait(poller, ready, 256, 100);
    if (count < 0 && errno != EINTR) fail("epoll_wait");
    if (count <= 0) {
      if (stop.load()) break;
      continue;
    }
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        int accepted;
        while ((accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >=
               0) {
          no_delay(accepted);
          epoll_event added{};
          added.events = EPOLLIN;
          added.data.fd = accepted;
          ::epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &added);
          received[accepted] = 0;
        }
        continue;
      }
      char buffer[512];
      for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
          std::size_t& so_far = received[fd];
          bool answered = so_far >= kSmallMessage;
          so_far += static_cast<std::size_t>(got);
          if (!answered && so_far >= kSmallMessage) send_all(fd, answer.data(), answer.size());
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);  // the end, or a reset
        ::close(fd);
        received.erase(fd);
        break;
      }
    }
  }
  for (auto& [fd, so_far] : received) ::close(fd);
  ::close(poller);
}

struct Endpoints {
  sockaddr_in control;
  std::string control_text;
  sockaddr_in target;
  std::string target_host;  // the address part of --target, sent as the relay's host
  sockaddr_in entry(std::uint16_t port) const {
    sockaddr_in address = control;
    address.sin_port = htons(port);
    return address;
  }
};

int run_cycles(const Endpoints& endpoints, int clients, double seconds, double warm_up, long pid) {
  int listener = listen_on(endpoints.target, "the target", 4096);
  std::atomic<bool> stop_targets{false};
  std::thread targets(echo_targets, listener, std::cref(stop_targets));

  const auto start = Clock::now();
  const auto window_start =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warm_up));
  const auto window_end = window_start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
  std::vector<std::vector<double>> durations(static_cast<std::size_t>(clients));
  std::atomic<long> busy{0};
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      ControlClient control(endpoints.control, endpoints.control_text, endpoints.target_host);
      char message[kSmallMessage];
      std::memset(message, 'c', sizeof message);
      auto& mine = durations[static_cast<std::size_t>(c)];
      while (Clock::now() < window_end) {
        auto began = Clock::now();
        int status = 0;
        auto port = control.request_relay(&status);
        if (!port) {
          if (status != 503) {
            errno = EPROTO;
            fail("POST /wsproxy answered " + std::to_string(status));
          }
          busy.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        int fd = connect_to(endpoints.entry(*port), "relay port " + std::to_string(*port));
        send_all(fd, message, sizeof message);
        receive_exactly(fd, message, sizeof message, sizeof message);
        ::close(fd);
        auto ended = Clock::now();
        if (ended >= window_start && ended < window_end) {
          mine.push_back(std::chrono::duration<double, std::milli>(ended - began).count());
        }
      }
    });
  }
  std::this_thread::sleep_until(window_start);
  long ticks_before = cpu_ticks(pid);
  std::this_thread::sleep_until(window_end);
  long ticks_after = cpu_ticks(pid);
  for (auto& worker : workers) worker.join();
  stop_targets.store(true);
  targets.join();
  ::close(listener);

  std::vector<double> all;
  for (auto& mine : durations) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double fraction) {
    return all.empty()
               ? -1.0
               : all[std::min(all.size() - 1, static_cast<std::size_t>(fraction * all.size()))];
  };
  long ticks = pid > 0 && ticks_before >= 0 && ticks_after >= 0 ? ticks_after - ticks_before : -1;
  std::printf("CYCLES %.3f %zu %ld %.3f %.3f %ld %ld\n", seconds, all.size(), busy.load(), at(0.5),
              at(0.99), ticks, ::sysconf(_SC_CLK_TCK));
  return 0;
}

// Accepts the target end of the connection just made to the relay (bounded by wait_for).
int accept_target(int listener) {
  int target;
  do {
    wait_for(listener, POLLIN);
    target = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (target < 0 && (errno == EAGAIN || errno == EINTR));
  if (target < 0) fail("accept");
  return target;
}

int run_hold(const Endpoints& endpoints, int relays, long pid) {
  if (pid <= 0) {
    std::fprintf(stderr, "relay_load: hold needs --pid\n");
    return 2;
  }
  raise_descriptor_limit();
  int listener = listen_on(endpoints.target, "the target", 1024);
  ControlClient control(endpoints.control, endpoints.control_text, endpoints.target_host);
  // Several times a copy buffer each way, so every page of both buffers has been written.
  std::vector<char> data(32 * 1024, 'h');

  // One relay up to mid-copy: 32 KiB each way; returns {client, target}.
  auto open_relay = [&]() -> std::pair<int, int> {
    int status = 0;
    auto port = control.request_relay(&status);
    if (!port) {
      errno = EBUSY;
      fail("POST /wsproxy answered " + std::to_string(status));
    }
    int client = connect_to(endpoints.entry(*port), "relay port " + std::to_string(*port));
    int target = accept_target(listener);
    send_all(client, data.data(), data.size());
    receive_exactly(target, data.data(), data.size(), data.size());
    send_all(target, data.data(), data.size());
    receive_exactly(client, data.data(), data.size(), data.size());
    return {client, target};
  };
  auto close_all = [&](std::vector<std::pair<int, int>>& open) {
    for (auto& [client, target] : open) ::close(client);
    for (auto& [client, target] : open) {
      drain_to_end(target);
      ::close(target);
    }
    open.clear();
  };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); };

  std::vector<std::pair<int, int>> open;
  for (int i = 0; i < 20; ++i) open.push_back(open_relay());
  close_all(open);
  settle();
  long rss_before = vm_rss_kib(pid);
  long fds_before = open_descriptors(pid);
  for (int i = 0; i < relays; ++i) open.push_back(open_relay());
  settle();
  long rss_held = vm_rss_kib(pid);
  long fds_held = open_descriptors(pid);
  close_all(open);
  settle();
  long rss_after = vm_rss_kib(pid);
  ::close(listener);
  std::printf("HOLD %d %ld %ld %ld %ld %ld\n", relays, rss_before, rss_held, rss_after, fds_before,
              fds_held);
  return 0;
}

// Runs `step` on each ready descriptor of `fds` (registered for `events`) until every one is
// done (step returns true); fails after kStallMillis without any descriptor ready.
template <typename Step>
void drive_all(const std::vector<int>& fds, std::uint32_t events, Step step) {
  int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) fail("epoll_create1");
  for (std::size_t i = 0; i < fds.size(); ++i) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = i;
    if (::epoll_ctl(poller, EPOLL_CTL_ADD, fds[i], &event) != 0) fail("epoll_ctl");
  }
  std::size_t left = fds.size();
  epoll_event ready[256];
  while (left > 0) {
    int count = ::epoll_wait(poller, ready, 256, kStallMillis);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("epoll_wait");
    if (count == 0) {
      errno = ETIMEDOUT;
      fail("no progress");
    }
    for (int i = 0; i < count; ++i) {
      std::size_t index = ready[i].data.u64;
      if (step(index)) {
        ::epoll_ctl(poller, EPOLL_CTL_DEL, fds[index], nullptr);
        --left;
      }
    }
  }
  ::close(poller);
}

// `relays` relays opened first, then `bytes` client to target through all of them at once.
int run_many(const Endpoints& endpoints, bool ask_control, int relays, std::size_t bytes,
             int threads, long pid) {
  raise_descriptor_limit();
  int listener = listen_on(endpoints.target, "the target", 1024);
  std::optional<ControlClient> control;
  if (ask_control)
    control.emplace(endpoints.control, endpoints.control_text, endpoints.target_host);
  std::vector<int> clients, targets;
  for (int i = 0; i < relays; ++i) {
    std::uint16_t port = ntohs(endpoints.control.sin_port);
    if (control) {
      int status = 0;
      auto granted = control->request_relay(&status);
      if (!granted) {
        errno = EBUSY;
        fail("POST /wsproxy answered " + std::to_string(status));
      }
      port = *granted;
    }
    clients.push_back(connect_to(endpoints.entry(port), "relay port " + std::to_string(port)));
    targets.push_back(accept_target(listener));
  }
  ::close(listener);
  for (int fd : clients) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // Relay i belongs to group i % threads; each group has a sending and a receiving thread, so
  // the load is not capped at two processors when the relays under test can use more.
  const std::size_t groups =
      std::min<std::size_t>(static_cast<std::size_t>(threads), clients.size());
  std::vector<std::vector<int>> group_clients(groups), group_targets(groups);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    group_clients[i % groups].push_back(clients[i]);
    group_targets[i % groups].push_back(targets[i]);
  }
  auto send_group = [bytes](const std::vector<int>& fds) {
    const std::vector<char> chunk(kChunk, 'm');
    std::vector<std::size_t> sent(fds.size(), 0);
    drive_all(fds, EPOLLOUT, [&](std::size_t i) {
      for (;;) {
        ssize_t put = ::send(fds[i], chunk.data(), std::min(chunk.size(), bytes - sent[i]),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0) {
          if (errno == EAGAIN || errno == EINTR) return false;
          fail("send");
        }
        sent[i] += static_cast<std::size_t>(put);
        if (sent[i] == bytes) {
          ::shutdown(fds[i], SHUT_WR);
          return true;
        }
      }
    });
  };
  auto receive_group = [bytes](const std::vector<int>& fds) {
    std::vector<char> buffer(kChunk);
    std::vector<std::size_t> received(fds.size(), 0);
    drive_all(fds, EPOLLIN, [&](std::size_t i) {
      for (;;) {
        ssize_t got = ::recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
          received[i] += static_cast<std::size_t>(got);
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        if (got < 0) fail("recv");
        if (received[i] != bytes) {
          errno = EPROTO;
          fail("a relay carried " + std::to_string(received[i]) + " of " + std::to_string(bytes) +
               " bytes");
        }
        return true;
      }
    });
  };

  long ticks_before = cpu_ticks(pid);
  long switches_before = context_switches(pid);
  auto started = Clock::now();
  {
    std::vector<std::thread> workers;
    for (std::size_t g = 0; g < groups; ++g) {
      workers.emplace_back(send_group, std::cref(group_clients[g]));
      workers.emplace_back(receive_group, std::cref(group_targets[g]));
    }
    for (auto& worker : workers) worker.join();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  long ticks_after = cpu_ticks(pid);
  long switches_after = context_switches(pid);
  for (int fd : clients) ::close(fd);
  for (int fd : targets) ::close(fd);
  long ticks = pid > 0 && ticks_before >= 0 && ticks_after >= 0 ? ticks_after - ticks_before : -1;
  long switches =
      switches_before >= 0 && switches_after >= 0 ? switches_after - switches_before : -1;
  std::printf("MANY %d %.6f %zu %ld %ld %ld\n", relays, seconds, bytes * clients.size(), ticks,
              ::sysconf(_SC_CLK_TCK), switches);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: relay_load one-way|both-ways|ping-pong --target A:P --entry A:P "
                 "[--bytes N] [--round-trips N] [--pid PID]\n"
                 "       relay_load cycles --control A:P --target A:P [--clients N] "
                 "[--seconds S] [--warm-up S] [--pid PID]\n"
                 "       relay_load hold --control A:P --target A:P [--relays N] --pid PID\n"
                 "       relay_load many --target A:P (--control A:P | --entry A:P) [--relays N] "
                 "[--bytes N] [--threads T] [--pid PID]\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string target_text, entry_text, control_text;
  std::size_t bytes = std::size_t{1} << 30;
  long round_trips = 20000;
  long pid = 0;
  int clients = 50, relays = 500, relay_threads = 1;
  double cycle_seconds = 10, warm_up = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--target")
      target_text = value;
    else if (name == "--entry")
      entry_text = value;
    else if (name == "--bytes")
      bytes = std::stoull(value);
    else if (name == "--round-trips")
      round_trips = std::stol(value);
    else if (name == "--pid")
      pid = std::stol(value);
    else if (name == "--control")
      control_text = value;
    else if (name == "--clients")
      clients = std::stoi(value);
    else if (name == "--relays")
      relays = std::stoi(value);
    else if (name == "--threads")
      relay_threads = std::stoi(value);
    else if (name == "--seconds")
      cycle_seconds = std::stod(value);
    else if (name == "--warm-up")
      warm_up = std::stod(value);
    else {
      std::fprintf(stderr, "relay_load: unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (mode == "cycles" || mode == "hold") {
    if (clients < 1 || clients > 1000 || relays < 1 || relays > 900 || cycle_seconds <= 0 ||
        cycle_seconds > 600 || warm_up < 0 || warm_up > 60) {
      std::fprintf(stderr,
                   "relay_load: --clients 1..1000, --relays 1..900, --seconds up to 600, "
                   "--warm-up up to 60\n");
      return 2;
    }
    Endpoints endpoints{parse_address(control_text), control_text, parse_address(target_text),
                        target_text.substr(0, target_text.rfind(':'))};
    return mode == "cycles" ? run_cycles(endpoints, clients, cycle_seconds, warm_up, pid)
                            : run_hold(endpoints, relays, pid);
  }
  if (mode == "many") {
    if (relays < 1 || relays > 1000 || bytes < 1 || relay_threads < 1 || relay_threads > 64 ||
        (control_text.empty() == entry_text.empty())) {
      std::fprintf(stderr,
                   "relay_load: many takes --relays 1..1000, --threads 1..64 and --control or "
                   "--entry\n");
      return 2;
    }
    const std::string& via = control_text.empty() ? entry_text : control_text;
    Endpoints endpoints{parse_address(via), via, parse_address(target_text),
                        target_text.substr(0, target_text.rfind(':'))};
    return run_many(endpoints, !control_text.empty(), relays, bytes, relay_threads, pid);
  }
  if (mode != "one-way" && mode != "both-ways" && mode != "ping-pong") {
    std::fprintf(stderr, "relay_load: unknown mode %s\n", mode.c_str());
    return 2;
  }

  sockaddr_in target_address = parse_address(target_text);
  sockaddr_in entry_address = parse_address(entry_text);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&target_address), sizeof target_address) != 0 ||
      ::listen(listener, 16) != 0) {
    fail("listen on " + target_text);
  }
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&entry_address), sizeof entry_address) != 0) {
    fail("connect to " + entry_text);
  }
  wait_for(listener, POLLIN);
  int target = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (target < 0) fail("accept");
  ::close(listener);

  std::vector<double> round_trip_us;
  std::size_t moved = 0;
  long ticks_before = 0;
  Clock::time_point started;

  if (mode == "ping-pong") {
    no_delay(client);
    no_delay(target);
    constexpr std::size_t kMessage = 64;
    constexpr long kWarmUp = 200;
    std::thread echo([&] {
      char message[kMessage];
      for (long i = 0; i < round_trips + kWarmUp; ++i) {
        receive_exactly(target, message, sizeof message, sizeof message);
        send_all(target, message, sizeof message);
      }
    });
    char message[kMessage];
    std::memset(message, 'p', sizeof message);
    round_trip_us.reserve(static_cast<std::size_t>(round_trips));
    for (long i = 0; i < round_trips + kWarmUp; ++i) {
      if (i == kWarmUp) {
        ticks_before = cpu_ticks(pid);
        started = Clock::now();
      }
      auto sent_at = Clock::now();
      send_all(client, message, sizeof message);
      receive_exactly(client, message, sizeof message, sizeof message);
      if (i >= kWarmUp) {
        round_trip_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent_at).count());
      }
    }
    echo.join();
    moved = static_cast<std::size_t>(round_trips) * kMessage * 2;
  } else {
    bool both = mode == "both-ways";
    ticks_before = cpu_ticks(pid);
    started = Clock::now();
    std::vector<std::thread> threads;
    threads.emplace_back(send_stream, client, bytes);
    threads.emplace_back(receive_stream, target, bytes);
    if (both) {
      threads.emplace_back(send_stream, target, bytes);
      threads.emplace_back(receive_stream, client, bytes);
    }
    // The senders finish before their receivers; the last receiver marks the end.
    for (auto& thread : threads) thread.join();
    moved = both ? 2 * bytes : bytes;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  long ticks_after = cpu_ticks(pid);
  ::close(client);
  ::close(target);

  double median = -1;
  if (!round_trip_us.empty()) {
    auto middle = round_trip_us.begin() + static_cast<long>(round_trip_us.size() / 2);
    std::nth_element(round_trip_us.begin(), middle, round_trip_us.end());
    median = *middle;
  }
  long ticks = pid > 0 && ticks_before >= 0 && ticks_after >= 0 ? ticks_after - ticks_before : -1;
  std::printf("RESULT %.6f %zu %ld %ld %.2f\n", seconds, moved, ticks, ::sysconf(_SC_CLK_TCK),
              median);
  return 0;
}
