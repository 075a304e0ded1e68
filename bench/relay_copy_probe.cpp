// Copy strategies for one relayed direction, measured in isolation on loopback: how much CPU the
// relaying thread spends per GB when it may hold at most 8192 bytes, and how fast the bytes go.
//
//   relay_copy_probe [--bytes N] [--rounds R] [strategy ...]
//
// Strategies (all by default):
//   buffer   non-blocking recv of up to 8192 bytes into a buffer, then send; poll() when a call
//            would block. Two system calls per 8 KiB, two copies through the process.
//   splice   the same through a pipe with splice: two system calls per 8 KiB, no copy through
//            the process (what the relay does while its sender keeps the buffer full).
//   uring    io_uring: each send of the bytes just received is linked to the next receive, and
//            the pair goes to the kernel in one io_uring_enter that also waits for the receive
//            (the send reports only a failure).
//            One system call per 8 KiB. A receive cannot be linked to the send that follows it: a
//            short receive is not a failure, so the link would send a full buffer regardless.
//
// A source thread writes N bytes into the relay's inbound connection and a sink thread reads them
// from its outbound one; only the relaying thread's CPU time is counted (CLOCK_THREAD_CPUTIME_ID).
// Each round runs every strategy once, in turn; the output is one line per run and the medians.
#include <arpa/inet.h>
#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = 8192;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "relay_copy_probe: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// A connected pair of loopback TCP sockets: [0] the connecting end, [1] the accepted end.
void tcp_pair(int ends[2]) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (::listen(listener, 1) != 0) die("listen");
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("name");
  ends[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ends[0] < 0) die("socket");
  if (::connect(ends[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die("connect");
  }
  ends[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (ends[1] < 0) die("accept");
  ::close(listener);
}

void set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) die("fcntl");
}

void wait_for(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (::poll(&entry, 1, 10000) < 0) {
    if (errno != EINTR) die("poll");
  }
}

// Each returns when the inbound side has ended and everything has been passed on.
void copy_buffer(int in, int out) {
  set_non_blocking(in);
  set_non_blocking(out);
  std::vector<char> buffer(kChunk);
  for (;;) {
    ssize_t got = ::recv(in, buffer.data(), kChunk, 0);
    if (got < 0) {
      if (errno != EAGAIN) die("recv");
      wait_for(in, POLLIN);
      continue;
    }
    if (got == 0) return;
    for (ssize_t sent = 0; sent < got;) {
      ssize_t put =
          ::send(out, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
      if (put < 0) {
        if (errno != EAGAIN) die("send");
        wait_for(out, POLLOUT);
        continue;
      }
      sent += put;
    }
  }
}

void copy_splice(int in, int out) {
  set_non_blocking(in);
  set_non_blocking(out);
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) die("pipe");
  for (;;) {
    ssize_t got =
        ::splice(in, nullptr, pipe_ends[1], nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got < 0) {
      if (errno != EAGAIN) die("splice in");
      wait_for(in, POLLIN);
      continue;
    }
    if (got == 0) break;
    for (ssize_t sent = 0; sent < got;) {
      ssize_t put =
          ::splice(pipe_ends[0], nullptr, out, nullptr, static_cast<std::size_t>(got - sent),
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (put < 0) {
        if (errno != EAGAIN) die("splice out");
        wait_for(out, POLLOUT);
        continue;
      }
      sent += put;
    }
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

void copy_uring(int in, int out) {
  io_uring ring;
  if (int failed = ::io_uring_queue_init(4, &ring, 0); failed < 0) {
    errno = -failed;
    die("io_uring_queue_init");
  }
  std::vector<char> buffer(kChunk);
  enum : std::uint64_t { kReceive = 1, kSend = 2 };
  io_uring_sqe* sqe = ::io_uring_get_sqe(&ring);
  ::io_uring_prep_recv(sqe, in, buffer.data(), kChunk, 0);
  ::io_uring_sqe_set_data64(sqe, kReceive);
  for (bool ended = false; !ended;) {
    if (int failed = ::io_uring_submit_and_wait(&ring, 1); failed < 0 && failed != -EINTR) {
      errno = -failed;
      die("io_uring_submit_and_wait");
    }
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    int received = -1;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      if (cqe->res < 0) {
        errno = -cqe->res;
        die(::io_uring_cqe_get_data64(cqe) == kReceive ? "uring recv" : "uring send");
      }
      if (::io_uring_cqe_get_data64(cqe) == kReceive) received = cqe->res;
    }
    ::io_uring_cq_advance(&ring, seen);
    if (received < 0) continue;  // only the send of the previous pair has completed
    if (received == 0) {
      ended = true;
      break;
    }
    // The send must take everything before the buffer is reused: MSG_WAITALL makes a short send
    // a failure, which would cut the link (and is reported as one).
    sqe = ::io_uring_get_sqe(&ring);
    ::io_uring_prep_send(sqe, out, buffer.data(), static_cast<std::size_t>(received),
                         MSG_WAITALL | MSG_NOSIGNAL);
    ::io_uring_sqe_set_data64(sqe, kSend);
    // Only a failed send is reported, so that one completion (the receive's) ends each wait.
    sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
    sqe = ::io_uring_get_sqe(&ring);
    ::io_uring_prep_recv(sqe, in, buffer.data(), kChunk, 0);
    ::io_uring_sqe_set_data64(sqe, kReceive);
  }
  ::io_uring_queue_exit(&ring);
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Run {
  double cpu_seconds_per_gb;
  double gb_per_second;
};

Run run_once(const std::string& strategy, std::size_t bytes) {
  int inbound[2];
  int outbound[2];
  tcp_pair(inbound);
  tcp_pair(outbound);
  std::thread source([fd = inbound[0], bytes] {
    std::vector<char> block(1 << 16, 'x');
    for (std::size_t left = bytes; left > 0;) {
      ssize_t put = ::send(fd, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
      if (put <= 0) die("source send");
      left -= static_cast<std::size_t>(put);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::size_t arrived = 0;
  std::thread sink([fd = outbound[1], &arrived] {
    std::vector<char> block(1 << 16);
    for (;;) {
      ssize_t got = ::recv(fd, block.data(), block.size(), 0);
      if (got < 0) die("sink recv");
      if (got == 0) return;
      arrived += static_cast<std::size_t>(got);
    }
  });
  auto start = std::chrono::steady_clock::now();
  double cpu_start = thread_cpu_seconds();
  if (strategy == "buffer") {
    copy_buffer(inbound[1], outbound[0]);
  } else if (strategy == "splice") {
    copy_splice(inbound[1], outbound[0]);
  } else {
    copy_uring(inbound[1], outbound[0]);
  }
  double cpu = thread_cpu_seconds() - cpu_start;
  ::shutdown(outbound[0], SHUT_WR);
  sink.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  source.join();
  for (int fd : {inbound[0], inbound[1], outbound[0], outbound[1]}) ::close(fd);
  if (arrived != bytes) {
    std::fprintf(stderr, "relay_copy_probe: %s moved %zu of %zu bytes\n", strategy.c_str(), arrived,
                 bytes);
    std::exit(1);
  }
  double gb = static_cast<double>(bytes) / 1e9;
  return Run{cpu / gb, gb / wall};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = std::size_t{1} << 30;
  int rounds = 5;
  std::vector<std::string> strategies;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--bytes" && i + 1 < argc) {
      bytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (argument == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (argument == "buffer" || argument == "splice" || argument == "uring") {
      strategies.push_back(argument);
    } else {
      std::fprintf(stderr,
                   "usage: relay_copy_probe [--bytes N] [--rounds R] [buffer|splice|uring ...]\n");
      return 2;
    }
  }
  if (strategies.empty()) strategies = {"buffer", "splice", "uring"};
  if (bytes == 0 || bytes > (std::size_t{1} << 36) || rounds < 1 || rounds > 100) {
    std::fprintf(stderr, "relay_copy_probe: --bytes must be 1..2^36 and --rounds 1..100\n");
    return 2;
  }
  std::map<std::string, std::vector<Run>> runs;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < strategies.size(); ++k) {
      const std::string& strategy =
          strategies[(k + static_cast<std::size_t>(round)) % strategies.size()];
      Run run = run_once(strategy, bytes);
      runs[strategy].push_back(run);
      std::printf("round %d %-7s %.3f CPU s per GB, %.3f GB/s\n", round + 1, strategy.c_str(),
                  run.cpu_seconds_per_gb, run.gb_per_second);
      std::fflush(stdout);
    }
  }
  std::printf("\nstrategy  CPU s per GB (median)  GB/s (median)\n");
  for (const std::string& strategy : strategies) {
    std::vector<double> cpu;
    std::vector<double> speed;
    for (const Run& run : runs[strategy]) {
      cpu.push_back(run.cpu_seconds_per_gb);
      speed.push_back(run.gb_per_second);
    }
    std::printf("%-8s  %.3f                  %.3f\n", strategy.c_str(), median(cpu), median(speed));
  }
  return 0;
}
