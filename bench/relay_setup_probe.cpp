// relay_setup_probe: what finding the user at the other end of a connection adds to a relay's
// set-up. A relay looks a user up twice: the requester of POST "/wsproxy" and the relay's client.
//
//   BM_RelaySetup       one relay, end to end, against the control server in-process (the tests'
//                       TestServer): POST "/wsproxy" on a keep-alive connection, connect to the
//                       granted port, send one byte and read it back from the echoing target
//                       (127.0.0.2:8083), close. Both lookups are part of it.
//   BM_PeerUserLookup   one lookup as the relay makes it (identify_peer on an accepted loopback
//                       connection: its two ends and inode read, one netlink message of two
//                       requests and their answers).
//   BM_NetlinkSocketOfItsOwn  opening and closing a socket-diagnostics socket: what each lookup
//                       would add with a socket of its own rather than the shared one.
//
// The share of set-up the check costs is 2 x BM_PeerUserLookup / BM_RelaySetup. The relay ports
// (8000-8999) and the target port are fixed: run it in a network namespace of its own, e.g.
//
//   unshare -n -m --propagation private bash -c 'ip link set lo up &&
//     build/release/bench/relay_setup_probe --benchmark_repetitions=10
//     --benchmark_report_aggregates_only=true'   (one line)
//
// The relays' console lines go to /dev/null; the benchmark's report goes to standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "net/peer_uid.hpp"
#include "test_server.hpp"
#include "test_socket.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::test::TestListener;
using orvane::test::TestSocket;

constexpr const char* kTargetAddress = "127.0.0.2";

// Echoes the first byte of each connection it takes, then closes it.
class EchoTarget {
 public:
  EchoTarget() {
    auto listener = TestListener::listen(kTargetAddress, orvane::test::kTargetPort);
    if (!listener) return;
    listening_ = true;
    worker_ = std::thread([this, listener = std::move(*listener)]() mutable {
      while (!stop_) {
        TestSocket connection = listener.accept(100ms);
        if (connection.valid()) connection.send_all(connection.read_exact(1));
      }
    });
  }
  ~EchoTarget() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }
  bool listening() const { return listening_; }

 private:
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

void BM_RelaySetup(benchmark::State& state) {
  EchoTarget target;
  orvane::test::TestServer server;
  TestSocket control = TestSocket::connect("127.0.0.1", server.port());
  if (!target.listening() || !control.valid()) {
    state.SkipWithError("no target listener or no control connection");
    return;
  }
  for (auto _ : state) {
    const int port = orvane::test::request_relay(control, kTargetAddress);
    if (port == 0) {
      state.SkipWithError("no relay granted");
      return;
    }
    TestSocket client = TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(port));
    if (!client.send_all("x") || client.read_exact(1) != "x") {
      state.SkipWithError("the relay did not echo");
      return;
    }
  }
}
BENCHMARK(BM_RelaySetup)->UseRealTime();

void BM_PeerUserLookup(benchmark::State& state) {
  auto listener = TestListener::listen("127.0.0.1", 0);
  TestSocket client;
  TestSocket accepted;
  if (listener) {
    client = TestSocket::connect("127.0.0.1", listener->port());
    accepted = listener->accept();
  }
  if (!accepted.valid()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  for (auto _ : state) {
    auto peer = orvane::identify_peer(accepted.fd());
    if (!peer) {
      state.SkipWithError(peer.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(peer);
  }
}
BENCHMARK(BM_PeerUserLookup)->UseRealTime();

// What a lookup would add if it made a netlink socket of its own each time, as it could: the
// lookups share one instead.
void BM_NetlinkSocketOfItsOwn(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
      state.SkipWithError("no netlink socket");
      return;
    }
    ::close(fd);
  }
}
BENCHMARK(BM_NetlinkSocketOfItsOwn)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The relays print two lines each on standard output; the report gets the original one.
  const int report_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) return 1;
  ::close(null_fd);
  std::ofstream report("/proc/self/fd/" + std::to_string(report_fd));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
