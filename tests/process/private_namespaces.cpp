/*
 * Runs the current test again in a child process under unshare, and sets up the network and mounts
 * there. The rerun starts this same binary, filtered to the one test, with an environment variable
 * set that inside_private_namespaces() looks for; without it the child would start a rerun of its
 * own. bring_loopback_up() and mount_over() belong in that inner run, since they change whichever
 * namespaces the caller is in.
 */
#include "private_namespaces.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

namespace orvane::test {
namespace {

constexpr const char* kInsideVariable = "ORVANE_TEST_IN_PRIVATE_NAMESPACES";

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
      // A child ended by a signal gives -1, so a crash in the rerun counts as a failure; a command
      // that could not be executed gives 127.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool inside_private_namespaces() { return std::getenv(kInsideVariable) != nullptr; }

Rerun rerun_in_private_namespaces() {
  if (::geteuid() != 0) return Rerun::unavailable;
  // A trial run of `true` with the same unshare flags tells a machine that cannot make the
  // namespaces (unavailable) from a test that fails inside them (failed).
  if (run_and_wait({"unshare", "-n", "-m", "--propagation", "private", "true"}, false,
                   std::chrono::seconds(10)) != 0) {
    return Rerun::unavailable;
  }
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return Rerun::failed;
  self[length] = '\0';
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // The child writes to the same standard output, so text still buffered here would appear after
  // the child's.
  std::cout.flush();
  return run_and_wait({"unshare", "-n", "-m", "--propagation", "private", self, filter}, true,
                      std::chrono::seconds(60)) == 0
             ? Rerun::passed
             : Rerun::failed;
}

bool bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and IFF_UP is
  // added to them.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

bool mount_over(const std::string& path, const std::string& text) {
  char file[] = "/tmp/orvane-mount-XXXXXX";
  int fd = ::mkstemp(file);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  bool mounted = written && ::mount(file, path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  ::unlink(file);  // the mount keeps the file
  return mounted;
}

}  // namespace orvane::test
