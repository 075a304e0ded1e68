// relay_load: the load generator of bench/relay_bench.sh. It plays both ends of one relayed
// connection: it listens as the target, connects as the client to the relay's entry (or straight
// to its own target for the direct baseline), and then moves bytes between the two.
//
//   relay_load one-way    --target A:P --entry A:P [--bytes N] [--pid PID]
//   relay_load both-ways  --target A:P --entry A:P [--bytes N] [--pid PID]
//   relay_load ping-pong  --target A:P --entry A:P [--round-trips N] [--pid PID]
//
// one-way sends N bytes client to target; both-ways sends N bytes each way at once; ping-pong
// bounces a 64-byte message off the target N times (after 200 unmeasured ones). With --pid, the
// user and system time that process used during the measurement is reported (from
// /proc/PID/stat), so the relay's CPU cost per byte can be worked out. Prints one line:
//   RESULT <seconds> <bytes moved> <cpu ticks of PID or -1> <clock ticks per second> <median round trip in us or -1>
// IPv4 loopback only; every wait is bounded (30 s without progress ends the run with status 1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_load one-way|both-ways|ping-pong --target A:P --entry A:P "
                         "[--bytes N] [--round-trips N] [--pid PID]\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string target_text, entry_text;
  std::size_t bytes = std::size_t{1} << 30;
  long round_trips = 20000;
  long pid = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--target") target_text = value;
    else if (name == "--entry") entry_text = value;
    else if (name == "--bytes") bytes = std::stoull(value);
    else if (name == "--round-trips") round_trips = std::stol(value);
    else if (name == "--pid") pid = std::stol(value);
    else {
      std::fprintf(stderr, "relay_load: unknown option %s\n", name.c_str());
      return 2;
    }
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
