// The helper's confinement, rule by rule. Each case forks a child that calls the helper's own
// confine_process(), makes one attempt there and reports through its exit status the errno value
// the attempt met (0 when it succeeded). Cases that need a rule the running kernel lacks are
// skipped with the reason. Network cases run in a network namespace of the child's own (made
// before it confines itself), so they use the helper's fixed ports without touching the host's.
#include "orvane_helper/confinement.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "confinement/landlock.hpp"

namespace orvane {
namespace {

// Exit statuses of the child besides errno values (all below 134).
constexpr int kWrongConfinement = 200;  // confine_process reported another level than expected
constexpr int kNoNamespace = 201;       // no private network namespace could be made
constexpr int kSetupFailed = 202;

// What the parent prepares before the fork: things outside the helper's allowed paths, and
// sockets held by a process outside the child's confinement.
struct Outside {
  std::string folder;         // a fresh folder under /tmp
  std::string file;           // a file in it, with content
  std::string notify_path;    // a named UNIX datagram socket bound by the parent
  std::string abstract_name;  // an abstract UNIX stream socket the parent listens on
  int open_for_writing = -1;  // `file`, opened for writing before the child confines itself
};

// The network a case's child makes for itself, after unsharing and before confining.
enum class Network { host, private_namespace };

struct Case {
  const char* name;
  int min_abi;  // the Landlock ABI the rule needs (1: file rules, 4: network, 6: scopes)
  Network network;
  int expected;  // errno value of the attempt, 0 for success
  std::function<int(const Outside&)> attempt;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

int result_of(int outcome) { return outcome == 0 ? 0 : errno; }

int open_result(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

int bind_result(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kSetupFailed;
  sockaddr_in sa = ipv4("127.0.0.1", port);
  int code = result_of(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  ::close(fd);
  return code;
}

int connect_result(int family, const char* address, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kSetupFailed;
  int code;
  if (family == AF_INET) {
    sockaddr_in sa = ipv4(address, port);
    code = result_of(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &sa.sin6_addr);
    code = result_of(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  }
  ::close(fd);
  return code;
}

sockaddr_un unix_address(const std::string& name, socklen_t& length) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return sa;
}

// Listeners the network cases reach: the helper's target port, a name server's port and two
// ports the helper has no business with, on IPv4 and IPv6 loopback.
bool make_private_network() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
  if (control >= 0) ::close(control);
  return up;
}

bool listen_on(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int bound;
  if (family == AF_INET) {
    sockaddr_in sa = ipv4("127.0.0.1", port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  return bound == 0 && ::listen(fd, 8) == 0;  // kept open until the child exits
}

Confinement expected_level(int abi) {
  if (abi >= landlock::kScopeAbi) return Confinement::full;
  return abi > 0 ? Confinement::partial : Confinement::none;
}

// The child: network setup, confinement, the attempt. Never returns.
[[noreturn]] void run_child(const Case& c, const Outside& outside, int abi) {
  if (c.network == Network::private_namespace) {
    if (!make_private_network()) ::_exit(kNoNamespace);
    for (std::uint16_t port : {8083, 53, 8084, 80}) {
      if (!listen_on(AF_INET, port)) ::_exit(kSetupFailed);
    }
    if (!listen_on(AF_INET6, 8084)) ::_exit(kSetupFailed);
  }
  if (confine_process() != expected_level(abi)) ::_exit(kWrongConfinement);
  ::_exit(c.attempt(outside));
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // File system: read-only below what name lookup reads, nothing anywhere else.
      {"ReadEtcHosts", 1, Network::host, 0,
       [](const Outside&) { return open_result("/etc/hosts", O_RDONLY); }},
      {"ReadFileOutside", 1, Network::host, EACCES,
       [](const Outside& o) { return open_result(o.file, O_RDONLY); }},
      {"ListFolderOutside", 1, Network::host, EACCES,
       [](const Outside& o) { return open_result(o.folder, O_RDONLY | O_DIRECTORY); }},
      {"ListEtc", 1, Network::host, EACCES,
       [](const Outside&) { return open_result("/etc", O_RDONLY | O_DIRECTORY); }},
      {"WriteFileOutside", 1, Network::host, EACCES,
       [](const Outside& o) { return open_result(o.file, O_WRONLY | O_APPEND); }},
      {"WriteEtcHosts", 1, Network::host, EACCES,
       [](const Outside&) { return open_result("/etc/hosts", O_WRONLY | O_APPEND); }},
      {"CreateFileOutside", 1, Network::host, EACCES,
       [](const Outside& o) { return open_result(o.folder + "/new", O_WRONLY | O_CREAT); }},
      {"CreateFileInEtc", 1, Network::host, EACCES,
       [](const Outside& o) {
         return open_result("/etc/" + o.folder.substr(o.folder.rfind('/') + 1),
                            O_WRONLY | O_CREAT | O_EXCL);
       }},
      {"MakeFolder", 1, Network::host, EACCES,
       [](const Outside& o) { return result_of(::mkdir((o.folder + "/made").c_str(), 0700)); }},
      {"RemoveFile", 1, Network::host, EACCES,
       [](const Outside& o) { return result_of(::unlink(o.file.c_str())); }},
      {"TruncateFile", 3, Network::host, EACCES,
       [](const Outside& o) { return result_of(::truncate(o.file.c_str(), 0)); }},
      {"RunProgram", 1, Network::host, EACCES,
       [](const Outside&) {
         char* const argv[] = {const_cast<char*>("true"), nullptr};
         ::execv("/bin/true", argv);
         return errno;
       }},
      // Descriptors opened before, like the console streams, stay usable.
      {"WriteDescriptorOpenedBefore", 1, Network::host, 0,
       [](const Outside& o) { return ::write(o.open_for_writing, "x", 1) == 1 ? 0 : errno; }},
      {"NoNewPrivileges", 0, Network::host, 0,
       [](const Outside&) { return ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0 : EPERM; }},

      // Network: bind only the control port and the relay ports, connect only to 8083 and 53.
      {"BindControlPort", 4, Network::private_namespace, 0,
       [](const Outside&) { return bind_result(45510); }},
      {"BindFirstRelayPort", 4, Network::private_namespace, 0,
       [](const Outside&) { return bind_result(8000); }},
      {"BindLastRelayPort", 4, Network::private_namespace, 0,
       [](const Outside&) { return bind_result(8999); }},
      {"BindBelowRelayPorts", 4, Network::private_namespace, EACCES,
       [](const Outside&) { return bind_result(7999); }},
      {"BindAboveRelayPorts", 4, Network::private_namespace, EACCES,
       [](const Outside&) { return bind_result(9000); }},
      {"BindAnyPort", 4, Network::private_namespace, EACCES,
       [](const Outside&) { return bind_result(0); }},
      {"ConnectTargetPort", 4, Network::private_namespace, 0,
       [](const Outside&) { return connect_result(AF_INET, "127.0.0.1", 8083); }},
      {"ConnectNameServerPort", 4, Network::private_namespace, 0,
       [](const Outside&) { return connect_result(AF_INET, "127.0.0.1", 53); }},
      {"ConnectOtherPort", 4, Network::private_namespace, EACCES,
       [](const Outside&) { return connect_result(AF_INET, "127.0.0.1", 8084); }},
      {"ConnectWebPort", 4, Network::private_namespace, EACCES,
       [](const Outside&) { return connect_result(AF_INET, "127.0.0.1", 80); }},
      {"ConnectOtherPortIpv6", 4, Network::private_namespace, EACCES,
       [](const Outside&) { return connect_result(AF_INET6, "::1", 8084); }},

      // Scopes: no signals and no abstract UNIX sockets outside the helper.
      {"SignalParent", 6, Network::host, EPERM,
       [](const Outside&) { return result_of(::kill(::getppid(), 0)); }},
      {"SignalItself", 6, Network::host, 0,
       [](const Outside&) { return result_of(::kill(::getpid(), 0)); }},
      {"ConnectAbstractSocketOutside", 6, Network::host, EPERM,
       [](const Outside& o) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         socklen_t length;
         sockaddr_un sa = unix_address(o.abstract_name, length);
         int code = result_of(::connect(fd, reinterpret_cast<sockaddr*>(&sa), length));
         ::close(fd);
         return code;
       }},
      // A datagram to a named socket, as a readiness notification to the service manager is.
      {"SendToNamedSocket", 1, Network::host, 0,
       [](const Outside& o) {
         int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         socklen_t length;
         sockaddr_un sa = unix_address(o.notify_path, length);
         bool sent = ::sendto(fd, "READY=1", 7, 0, reinterpret_cast<sockaddr*>(&sa), length) == 7;
         int code = sent ? 0 : errno;
         ::close(fd);
         return code;
       }},
  };
  return table;
}

class ConfinedChild : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/orvane-confinement-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    outside_.folder = folder;
    outside_.file = outside_.folder + "/outside";
    int fd = ::open(outside_.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "secret", 6), 6);
    ::close(fd);
    outside_.open_for_writing = ::open(outside_.file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(outside_.open_for_writing, 0);

    outside_.notify_path = outside_.folder + "/notify";
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    sockaddr_un sa = unix_address(outside_.notify_path, length);
    ASSERT_EQ(::bind(notify_, reinterpret_cast<sockaddr*>(&sa), length), 0);

    outside_.abstract_name =
        std::string(1, '\0') + "orvane-confinement-" + std::to_string(::getpid());
    abstract_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sa = unix_address(outside_.abstract_name, length);
    ASSERT_EQ(::bind(abstract_, reinterpret_cast<sockaddr*>(&sa), length), 0);
    ASSERT_EQ(::listen(abstract_, 8), 0);
  }

  void TearDown() override {
    for (int fd : {outside_.open_for_writing, notify_, abstract_}) {
      if (fd >= 0) ::close(fd);
    }
    // Whatever a failed case may have made.
    ::unlink(("/etc/" + outside_.folder.substr(outside_.folder.rfind('/') + 1)).c_str());
    for (const char* name : {"/outside", "/notify", "/new"}) {
      ::unlink((outside_.folder + name).c_str());
    }
    ::rmdir((outside_.folder + "/made").c_str());
    ::rmdir(outside_.folder.c_str());
  }

  // The child's exit status; -1 when it did not exit by itself within the bound.
  int run_in_child(const Case& c, int abi) {
    pid_t pid = ::fork();
    if (pid == 0) run_child(c, outside_, abi);
    if (pid < 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Outside outside_;
  int notify_ = -1;
  int abstract_ = -1;
};

TEST_P(ConfinedChild, MeetsTheRule) {
  const Case& c = GetParam();
  int abi = landlock::abi_version();
  if (abi < c.min_abi) {
    GTEST_SKIP() << "this kernel offers Landlock ABI " << abi << "; the rule needs ABI "
                 << c.min_abi
                 << (c.min_abi >= landlock::kScopeAbi     ? " (scopes)"
                     : c.min_abi >= landlock::kNetworkAbi ? " (network rules)"
                                                          : " (file rules)");
  }
  int status = run_in_child(c, abi);
  if (status == kNoNamespace) {
    GTEST_SKIP() << "no private network namespace could be made (needs root or unprivileged "
                    "user namespaces)";
  }
  ASSERT_NE(status, kWrongConfinement) << "confine_process() did not report the level the "
                                          "kernel's ABI "
                                       << abi << " allows";
  ASSERT_NE(status, kSetupFailed);
  ASSERT_NE(status, -1) << "the child did not exit by itself";
  EXPECT_EQ(status, c.expected) << "got " << std::strerror(status) << ", expected "
                                << (c.expected ? std::strerror(c.expected) : "success");
}

INSTANTIATE_TEST_SUITE_P(Rules, ConfinedChild, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& row) {
                           return std::string(row.param.name);
                         });

// Nothing was denied on a kernel without the rule: the same attempt from an unconfined child
// succeeds, so each denial above is the confinement's doing, not the file's or the port's.
TEST(ConfinementBaseline, AttemptsSucceedUnconfined) {
  char folder[] = "/tmp/orvane-confinement-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string file = std::string(folder) + "/outside";
  EXPECT_EQ(open_result(file, O_WRONLY | O_CREAT), 0);
  EXPECT_EQ(open_result(file, O_RDONLY), 0);
  EXPECT_EQ(open_result(folder, O_RDONLY | O_DIRECTORY), 0);
  EXPECT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(::rmdir(folder), 0);
}

}  // namespace
}  // namespace orvane
