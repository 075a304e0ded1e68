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
#include "silent_name_server.hpp"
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
