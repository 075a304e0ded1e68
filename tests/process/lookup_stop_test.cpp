// A stop while relays wait for name lookups that never end, against the built binary. The test
// runs itself again in private network and mount namespaces, where it owns 127.0.0.1:53 (a name
// server that never answers) and /etc/resolv.conf (bind-mounted over with one of its own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.hpp"
#include "test_socket.hpp"

namespace orvane::test {
namespace {

const std::string kListening = "Orvane helper listening on http://127.0.0.1:45510";
const std::string kShutdown = "Shutdown signal received, stopping Orvane helper";
constexpr const char* kInsideVariable = "ORVANE_TEST_IN_PRIVATE_NAMESPACES";

bool inside_private_namespaces() { return std::getenv(kInsideVariable) != nullptr; }

// Runs `argv` and waits for it (bounded); its exit status, -1 when it could not run or timed out.
int run_and_wait(std::vector<std::string> argv, bool inside, std::chrono::seconds timeout) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (inside) ::setenv(kInsideVariable, "1", 1);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

bool bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// A name server on 127.0.0.1:53 that reads every query, over UDP and over TCP, and answers none.
// It remembers the bytes it received, so the test can tell that each lookup has begun.
class SilentNameServer {
 public:
  SilentNameServer() {
    udp_ = bound_socket(SOCK_DGRAM);
    tcp_ = bound_socket(SOCK_STREAM);
    if (tcp_ >= 0 && ::listen(tcp_, 16) != 0) tcp_ = -1;
    if (udp_ >= 0 && tcp_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~SilentNameServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {udp_, tcp_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool listening() const { return thread_.joinable(); }

  // Waits until a query naming each of `labels` has arrived.
  bool wait_for_queries(const std::vector<std::string>& labels, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, timeout, [&] {
      for (const auto& label : labels) {
        if (received_.find(label) == std::string::npos) return false;
      }
      return true;
    });
  }

 private:
  static int bound_socket(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void run() {
    std::vector<int> connections;  // accepted, read from, never answered
    while (!stopping_) {
      std::vector<pollfd> fds = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      for (int fd : connections) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      char buffer[4096];
      for (const auto& entry : fds) {
        if (!(entry.revents & (POLLIN | POLLHUP))) continue;
        if (entry.fd == tcp_) {
          int accepted = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
          if (accepted >= 0) connections.push_back(accepted);
          continue;
        }
        ssize_t n = ::recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) continue;
        std::lock_guard guard(lock_);
        received_.append(buffer, static_cast<std::size_t>(n));
        arrived_.notify_all();
      }
    }
    for (int fd : connections) ::close(fd);
  }

  int udp_ = -1;
  int tcp_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::string received_;
};

// Puts `text` over /etc/resolv.conf for this mount namespace.
bool mount_resolv_conf(const std::string& text) {
  char path[] = "/tmp/orvane-resolv-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  bool mounted = written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);  // the mount keeps the file
  return mounted;
}

struct NameServerCase {
  const char* what;
  const char* options;  // resolv.conf options besides the time limits
};

void PrintTo(const NameServerCase& c, std::ostream* out) { *out << c.what; }

class StopDuringLookups : public ::testing::TestWithParam<NameServerCase> {};

TEST_P(StopDuringLookups, ExitsAtOnceWhateverTheNameServerDoes) {
  if (!inside_private_namespaces()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private network and mount namespaces";
    if (run_and_wait({"unshare", "-n", "-m", "--propagation", "private", "true"}, false, 10s) !=
        0) {
      GTEST_SKIP() << "unshare -n -m cannot make private namespaces here";
    }
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::cout.flush();
    EXPECT_EQ(
        run_and_wait({"unshare", "-n", "-m", "--propagation", "private", self, filter}, true, 60s),
        0)
        << "the run in private namespaces failed (its output is above)";
    return;
  }

  ASSERT_TRUE(bring_loopback_up());
  SilentNameServer name_server;
  ASSERT_TRUE(name_server.listening()) << "127.0.0.1:53 is taken";
  // Long time limits: every lookup is still waiting when the stop comes, however slow the run.
  ASSERT_TRUE(mount_resolv_conf(std::string("nameserver 127.0.0.1\nsearch orvane-test.example\n"
                                            "options timeout:30 attempts:3 ") +
                                GetParam().options + "\n"));

  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_out_line(kListening));
  const std::vector<std::string> labels = {"hang-1", "hang-2", "hang-3"};
  std::vector<TestSocket> clients;
  for (const auto& label : labels) {
    int port = request_relay(label + ".orvane-test.example");
    ASSERT_GT(port, 0);
    clients.push_back(TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(clients.back().valid());
  }
  ASSERT_TRUE(name_server.wait_for_queries(labels, 5000ms)) << "not every lookup reached the "
                                                               "name server";

  auto asked = std::chrono::steady_clock::now();
  helper.signal(SIGTERM);
  // Before, this took 9.7 s over UDP and never ended over TCP. The bound leaves room for the
  // sanitizers' exit checks on a loaded machine; the stop itself takes far less.
  std::optional<int> status = helper.wait_exit(3000ms);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  ASSERT_TRUE(status) << "still running " << took.count() << " ms after SIGTERM";
  EXPECT_EQ(*status, 0);
  std::cout << GetParam().what << ": exit " << took.count() << " ms after SIGTERM\n";
  EXPECT_TRUE(helper.wait_for_out_line(kShutdown, 0ms));
  // Under the sanitizers, a lookup that touched freed memory would have reported it here.
  EXPECT_TRUE(helper.err_lines().empty()) << helper.err_lines().front();
  for (auto& client : clients) {
    bool closed = false;
    client.read_until_close(2000ms, &closed);
    EXPECT_TRUE(closed);
  }
}

INSTANTIATE_TEST_SUITE_P(NameServers, StopDuringLookups,
                         ::testing::Values(NameServerCase{"udp_never_answers", ""},
                                           NameServerCase{"tcp_accepts_never_answers", "use-vc"}),
                         [](const ::testing::TestParamInfo<NameServerCase>& row) {
                           return std::string(row.param.what);
                         });

}  // namespace
}  // namespace orvane::test
