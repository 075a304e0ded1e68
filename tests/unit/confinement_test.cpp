// The helper's confinement, rule by rule. Each case forks a child that calls the helper's own
// confine_process(), makes one attempt there and reports through its exit status the errno value
// the attempt met (0 when it succeeded). Cases that need a rule the running kernel lacks are
// skipped with the reason. Network cases run in a network namespace of the child's own (made
// before it confines itself), so they use the helper's fixed ports without touching the host's.
// Every case whose attempt is refused is also made by a child that does not confine itself, which
// must meet another outcome: the refusal is the confinement's doing, not the file's, the port's or
// the arguments'. Cases of the system-call filter pick arguments that fail early (a bad pointer,
// an invalid flag) where the call itself needs privileges, so the unconfined outcome differs for
// root and other users alike and the confined EPERM can only be the filter's.
#include "orvane_helper/confinement.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/perf_event.h>
#include <linux/userfaultfd.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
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
#include "confinement/syscall_filter.hpp"

namespace orvane {
namespace {

// Exit statuses of the child besides errno values (all below 134).
constexpr int kWrongConfinement = 200;  // confine_process reported another level than expected
constexpr int kNoNamespace = 201;       // no private network namespace could be made
constexpr int kSetupFailed = 202;
constexpr int kNoFilter = 203;  // the system-call filter could not be loaded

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
enum class Setup { none, private_network, controlling_terminal };

struct Case {
  const char* name;
  int min_abi;  // the Landlock ABI the rule needs (1: file rules, 4: network, 6: scopes)
  Setup setup;
  int expected;  // errno value of the attempt, 0 for success
  std::function<int(const Outside&)> attempt;
  bool needs_filter = false;  // a rule of the system-call filter rather than of Landlock
};

// A case of the system-call filter.
Case filtered(const char* name, Setup setup, int expected,
              std::function<int(const Outside&)> attempt) {
  return Case{name, 0, setup, expected, std::move(attempt), true};
}

// The controlling terminal a Setup::controlling_terminal child made for itself (the pty's
// secondary end).
int child_terminal = -1;

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

int result_of(long outcome) { return outcome >= 0 ? 0 : errno; }

// The outcome of socket() (or socketpair()) with these arguments, the socket closed again.
int socket_result(long family, int type, int protocol) {
  int fd = static_cast<int>(::syscall(SYS_socket, family, type | SOCK_CLOEXEC, protocol));
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// A socket over IP that the filter refuses, made in a network namespace of the child's own.
Case inet_socket_refused(const char* name, int family, int type, int protocol) {
  return filtered(name, Setup::private_network, EPERM, [family, type, protocol](const Outside&) {
    return socket_result(family, type, protocol);
  });
}

int socketpair_result(int family) {
  int fds[2];
  if (::socketpair(family, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}

// A new session whose controlling terminal is a fresh pty, as a terminal the helper is started
// from would be.
bool take_controlling_terminal() {
  int primary = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (primary < 0 || ::grantpt(primary) != 0 || ::unlockpt(primary) != 0) return false;
  const char* name = ::ptsname(primary);
  if (name == nullptr || ::setsid() < 0) return false;
  child_terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  return child_terminal >= 0 && ::ioctl(child_terminal, TIOCSCTTY, 0) == 0;  // primary kept open
}

// Types one character into the controlling terminal; `high_bits` are set in the request above the
// 32 the kernel reads.
int type_into_terminal(unsigned long high_bits) {
  char c = 'x';
  return result_of(::syscall(SYS_ioctl, child_terminal, TIOCSTI | high_bits, &c));
}

// A raw clone with `flags` whose child, if any, ends at once.
int clone_result(unsigned long flags) {
  long pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) ::_exit(0);
  if (pid < 0) return errno;
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return 0;
}

// Runs `program` through execveat on `fd`; only returns when that failed.
int run_through_execveat(int fd) {
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  char* const envp[] = {nullptr};
  ::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
  return errno;
}

// A pointer the kernel cannot read from: calls given it fail with EFAULT before any other check.
template <typename T>
T* unreadable() {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(1));
}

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

// The child: setup, confinement (unless `confine` is false), the attempt. Never returns.
[[noreturn]] void run_child(const Case& c, const Outside& outside, int abi, bool confine) {
  if (c.setup == Setup::private_network) {
    if (!make_private_network()) ::_exit(kNoNamespace);
    for (std::uint16_t port : {8083, 53, 8084, 80}) {
      if (!listen_on(AF_INET, port)) ::_exit(kSetupFailed);
    }
    if (!listen_on(AF_INET6, 8084)) ::_exit(kSetupFailed);
  }
  if (c.setup == Setup::controlling_terminal && !take_controlling_terminal()) {
    ::_exit(kSetupFailed);
  }
  if (confine) {
    ConfinementReport report = confine_process(ConfinedPorts{});
    if (report.landlock != expected_level(abi)) ::_exit(kWrongConfinement);
    if (c.needs_filter && !report.syscall_filter) ::_exit(kNoFilter);
  }
  ::_exit(c.attempt(outside));
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // File system: read-only below what name lookup reads, nothing anywhere else.
      {"ReadEtcHosts", 1, Setup::none, 0,
       [](const Outside&) { return open_result("/etc/hosts", O_RDONLY); }},
      {"ReadFileOutside", 1, Setup::none, EACCES,
       [](const Outside& o) { return open_result(o.file, O_RDONLY); }},
      {"ListFolderOutside", 1, Setup::none, EACCES,
       [](const Outside& o) { return open_result(o.folder, O_RDONLY | O_DIRECTORY); }},
      {"ListEtc", 1, Setup::none, EACCES,
       [](const Outside&) { return open_result("/etc", O_RDONLY | O_DIRECTORY); }},
      {"WriteFileOutside", 1, Setup::none, EACCES,
       [](const Outside& o) { return open_result(o.file, O_WRONLY | O_APPEND); }},
      {"WriteEtcHosts", 1, Setup::none, EACCES,
       [](const Outside&) { return open_result("/etc/hosts", O_WRONLY | O_APPEND); }},
      {"CreateFileOutside", 1, Setup::none, EACCES,
       [](const Outside& o) { return open_result(o.folder + "/new", O_WRONLY | O_CREAT); }},
      {"CreateFileInEtc", 1, Setup::none, EACCES,
       [](const Outside& o) {
         return open_result("/etc/" + o.folder.substr(o.folder.rfind('/') + 1),
                            O_WRONLY | O_CREAT | O_EXCL);
       }},
      {"MakeFolder", 1, Setup::none, EACCES,
       [](const Outside& o) { return result_of(::mkdir((o.folder + "/made").c_str(), 0700)); }},
      {"RemoveFile", 1, Setup::none, EACCES,
       [](const Outside& o) { return result_of(::unlink(o.file.c_str())); }},
      {"TruncateFile", 3, Setup::none, EACCES,
       [](const Outside& o) { return result_of(::truncate(o.file.c_str(), 0)); }},
      // Descriptors opened before, like the console streams, stay usable.
      {"WriteDescriptorOpenedBefore", 1, Setup::none, 0,
       [](const Outside& o) { return ::write(o.open_for_writing, "x", 1) == 1 ? 0 : errno; }},
      {"NoNewPrivileges", 0, Setup::none, 0,
       [](const Outside&) { return ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0 : EPERM; }},

      // Network: bind only the control port and the relay ports, connect only to 8083 and 53.
      {"BindControlPort", 4, Setup::private_network, 0,
       [](const Outside&) { return bind_result(45510); }},
      {"BindFirstRelayPort", 4, Setup::private_network, 0,
       [](const Outside&) { return bind_result(8000); }},
      {"BindLastRelayPort", 4, Setup::private_network, 0,
       [](const Outside&) { return bind_result(8999); }},
      {"BindBelowRelayPorts", 4, Setup::private_network, EACCES,
       [](const Outside&) { return bind_result(7999); }},
      {"BindAboveRelayPorts", 4, Setup::private_network, EACCES,
       [](const Outside&) { return bind_result(9000); }},
      {"BindAnyPort", 4, Setup::private_network, EACCES,
       [](const Outside&) { return bind_result(0); }},
      {"ConnectTargetPort", 4, Setup::private_network, 0,
       [](const Outside&) { return connect_result(AF_INET, "127.0.0.1", 8083); }},
      {"ConnectNameServerPort", 4, Setup::private_network, 0,
       [](const Outside&) { return connect_result(AF_INET, "127.0.0.1", 53); }},
      {"ConnectOtherPort", 4, Setup::private_network, EACCES,
       [](const Outside&) { return connect_result(AF_INET, "127.0.0.1", 8084); }},
      {"ConnectWebPort", 4, Setup::private_network, EACCES,
       [](const Outside&) { return connect_result(AF_INET, "127.0.0.1", 80); }},
      {"ConnectOtherPortIpv6", 4, Setup::private_network, EACCES,
       [](const Outside&) { return connect_result(AF_INET6, "::1", 8084); }},

      // Scopes: no signals and no abstract UNIX sockets outside the helper.
      {"SignalParent", 6, Setup::none, EPERM,
       [](const Outside&) { return result_of(::kill(::getppid(), 0)); }},
      {"SignalItself", 6, Setup::none, 0,
       [](const Outside&) { return result_of(::kill(::getpid(), 0)); }},
      {"ConnectAbstractSocketOutside", 6, Setup::none, EPERM,
       [](const Outside& o) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         socklen_t length;
         sockaddr_un sa = unix_address(o.abstract_name, length);
         int code = result_of(::connect(fd, reinterpret_cast<sockaddr*>(&sa), length));
         ::close(fd);
         return code;
       }},
      // A datagram to a named socket, as a readiness notification to the service manager is.
      {"SendToNamedSocket", 1, Setup::none, 0,
       [](const Outside& o) {
         int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         socklen_t length;
         sockaddr_un sa = unix_address(o.notify_path, length);
         bool sent = ::sendto(fd, "READY=1", 7, 0, reinterpret_cast<sockaddr*>(&sa), length) == 7;
         int code = sent ? 0 : errno;
         ::close(fd);
         return code;
       }},

      // The system-call filter. Running a program: Landlock alone would leave a memfd runnable.
      filtered("RunProgram", Setup::none, EPERM,
               [](const Outside&) {
                 char* const argv[] = {const_cast<char*>("true"), nullptr};
                 ::execv("/bin/true", argv);
                 return errno;
               }),
      filtered("RunProgramThroughExecveat", Setup::none, EPERM,
               [](const Outside&) {
                 int fd = ::open("/bin/true", O_PATH | O_CLOEXEC);
                 return fd < 0 ? kSetupFailed : run_through_execveat(fd);
               }),
      filtered("RunProgramFromMemfd", Setup::none, EPERM,
               [](const Outside&) {
                 int fd = static_cast<int>(::syscall(SYS_memfd_create, "program", 0));
                 if (fd < 0) return errno;
                 int program = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
                 struct stat size {};
                 if (program < 0 || ::fstat(program, &size) != 0 ||
                     ::sendfile(fd, program, nullptr, static_cast<std::size_t>(size.st_size)) !=
                         size.st_size) {
                   return kSetupFailed;
                 }
                 return run_through_execveat(fd);
               }),
      // The terminal the helper was started from: no keystrokes into it.
      filtered("TypeIntoTerminal", Setup::controlling_terminal, EPERM,
               [](const Outside&) { return type_into_terminal(0); }),
      filtered("TypeIntoTerminalHighBits", Setup::controlling_terminal, EPERM,
               [](const Outside&) { return type_into_terminal(1UL << 32); }),
      filtered("TerminalSize", Setup::controlling_terminal, 0,
               [](const Outside&) {
                 winsize size{};
                 return result_of(::ioctl(child_terminal, TIOCGWINSZ, &size));
               }),
      // Other processes, and itself as another process would see it. The sanitizer builds keep
      // ptrace for their leak check.
      filtered(
          "Ptrace", Setup::none, syscall_filter_allows_ptrace() ? 0 : EPERM,
          [](const Outside&) { return result_of(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }),
      filtered("ReadProcessMemory", Setup::none, EPERM,
               [](const Outside&) {
                 char from[4] = "abc", to[4] = {};
                 iovec local{to, sizeof to}, remote{from, sizeof from};
                 return result_of(::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0));
               }),
      // Kernel interfaces the helper never uses.
      filtered("Bpf", Setup::none, EPERM,
               [](const Outside&) { return result_of(::syscall(SYS_bpf, -1, nullptr, 0)); }),
      filtered("Userfaultfd", Setup::none, EPERM,
               [](const Outside&) {
                 long fd = ::syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY);
                 if (fd >= 0) ::close(static_cast<int>(fd));
                 return result_of(fd);
               }),
      filtered("PerfEventOpen", Setup::none, EPERM,
               [](const Outside&) {
                 return result_of(
                     ::syscall(SYS_perf_event_open, unreadable<perf_event_attr>(), 0, -1, -1, 0));
               }),
      filtered("Keyctl", Setup::none, EPERM,
               [](const Outside&) { return result_of(::syscall(SYS_keyctl, -1, 0, 0, 0, 0)); }),
      // Namespaces and mounts.
      filtered("UnshareUserNamespace", Setup::none, EPERM,
               [](const Outside&) { return result_of(::unshare(CLONE_NEWUSER)); }),
      filtered("Setns", Setup::none, EPERM,
               [](const Outside&) { return result_of(::setns(-1, 0)); }),
      // CLONE_THREAD without CLONE_SIGHAND is invalid: unconfined, EINVAL before any privilege
      // check.
      filtered("CloneNewNetwork", Setup::none, EPERM,
               [](const Outside&) { return clone_result(CLONE_NEWNET | CLONE_THREAD); }),
      filtered("Clone3", Setup::none, ENOSYS,
               [](const Outside&) { return result_of(::syscall(SYS_clone3, nullptr, 0)); }),
      // Threads still start (through clone, once clone3 is refused), and so does a plain clone.
      filtered("StartThread", Setup::none, 0,
               [](const Outside&) {
                 int ran = 0;
                 std::thread([&ran] { ran = 1; }).join();
                 return ran == 1 ? 0 : kSetupFailed;
               }),
      // The runtime reads each worker thread's CPU clock to place connections by load.
      filtered("ReadAThreadsCpuClock", Setup::none, 0,
               [](const Outside&) {
                 clockid_t clock{};
                 if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0) return kSetupFailed;
                 timespec spent{};
                 return result_of(::clock_gettime(clock, &spent));
               }),
      filtered("CloneWithoutNamespaces", Setup::none, 0,
               [](const Outside&) { return clone_result(0); }),
      filtered("Mount", Setup::none, EPERM,
               [](const Outside&) {
                 return result_of(::mount(nullptr, unreadable<char>(), nullptr, 0, nullptr));
               }),
      // File modes and owners, which Landlock does not govern.
      filtered("ChangeModeOutside", Setup::none, EPERM,
               [](const Outside& o) { return result_of(::chmod(o.file.c_str(), 0644)); }),
      filtered("ChangeOwnerOutside", Setup::none, EPERM,
               [](const Outside& o) {
                 return result_of(
                     ::chown(o.file.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
               }),
      filtered("SetPersonality", Setup::none, EPERM,
               [](const Outside&) { return result_of(::personality(READ_IMPLIES_EXEC)); }),
      filtered("QueryPersonality", Setup::none, 0,
               [](const Outside&) { return result_of(::personality(0xffffffff)); }),
      // Sockets: packet and raw sockets (made in a network namespace of the child's own, where an
      // unconfined child has the privilege they need whoever runs the test), netlink but socket
      // diagnostics, socketpair but UNIX.
      filtered("PacketSocket", Setup::private_network, EPERM,
               [](const Outside&) { return socket_result(AF_PACKET, SOCK_RAW, 0); }),
      filtered("PacketSocketHighBits", Setup::private_network, EPERM,
               [](const Outside&) { return socket_result(AF_PACKET | (1L << 32), SOCK_RAW, 0); }),
      filtered("RawSocket", Setup::private_network, EPERM,
               [](const Outside&) { return socket_result(AF_INET, SOCK_RAW, IPPROTO_ICMP); }),
      filtered("RawSocketIpv6NonBlocking", Setup::private_network, EPERM,
               [](const Outside&) {
                 return socket_result(AF_INET6, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMPV6);
               }),
      // Over IP, only a stream over TCP and a datagram over UDP.
      inet_socket_refused("SctpSocket", AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP),
      inet_socket_refused("DccpSocketIpv6", AF_INET6, SOCK_DCCP, IPPROTO_DCCP),
      inet_socket_refused("UdpLiteSocket", AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE),
      inet_socket_refused("MptcpSocket", AF_INET, SOCK_STREAM, IPPROTO_MPTCP),
      inet_socket_refused("UdpProtocolOnAStream", AF_INET, SOCK_STREAM, IPPROTO_UDP),
      filtered("NetlinkRoute", Setup::none, EPERM,
               [](const Outside&) { return socket_result(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }),
      filtered(
          "NetlinkSocketDiagnostics", Setup::none, 0,
          [](const Outside&) { return socket_result(AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG); }),
      filtered(
          "NetlinkSocketDiagnosticsDatagram", Setup::none, 0,
          [](const Outside&) { return socket_result(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG); }),
      filtered("UdpSocket", Setup::none, 0,
               [](const Outside&) { return socket_result(AF_INET6, SOCK_DGRAM, 0); }),
      filtered("SocketpairInet", Setup::none, EPERM,
               [](const Outside&) { return socketpair_result(AF_INET); }),
      filtered("SocketpairUnix", Setup::none, 0,
               [](const Outside&) { return socketpair_result(AF_UNIX); }),
      // Name lookup with more than one answer sorts them, for which the C library asks the
      // kernel's routing netlink about local addresses; refused, it assumes both families.
      filtered("LookupLocalhostWithAddressConfig", Setup::none, 0,
               [](const Outside&) {
                 addrinfo hints{};
                 hints.ai_family = AF_UNSPEC;
                 hints.ai_socktype = SOCK_STREAM;
                 hints.ai_flags = AI_ADDRCONFIG;
                 addrinfo* found = nullptr;
                 int code = ::getaddrinfo("localhost", "8083", &hints, &found);
                 if (found != nullptr) ::freeaddrinfo(found);
                 return code == 0 ? 0 : kSetupFailed;
               }),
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
  int run_in_child(const Case& c, int abi, bool confine) {
    pid_t pid = ::fork();
    if (pid == 0) run_child(c, outside_, abi, confine);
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
  int status = run_in_child(c, abi, true);
  if (status == kNoNamespace) {
    GTEST_SKIP() << "no private network namespace could be made (needs root or unprivileged "
                    "user namespaces)";
  }
  if (status == kNoFilter) GTEST_SKIP() << "this kernel cannot load a seccomp filter";
  ASSERT_NE(status, kWrongConfinement) << "confine_process() did not report the level the "
                                          "kernel's ABI "
                                       << abi << " allows";
  ASSERT_NE(status, kSetupFailed);
  ASSERT_NE(status, -1) << "the child did not exit by itself";
  EXPECT_EQ(status, c.expected) << "got " << std::strerror(status) << ", expected "
                                << (c.expected ? std::strerror(c.expected) : "success");
  if (c.expected == 0) return;
  int unconfined = run_in_child(c, abi, false);
  ASSERT_NE(unconfined, kSetupFailed);
  ASSERT_NE(unconfined, -1) << "the unconfined child did not exit by itself";
  if (unconfined == c.expected && c.expected == EPERM) {
    // A container's own system-call filter (systemd-nspawn refuses bpf, perf_event_open and
    // keyctl, among others) refuses the call before the helper's does: the refusal above holds,
    // but this system cannot show that it is the confinement's doing.
    GTEST_SKIP() << "this system refuses the call to an unconfined process too ("
                 << std::strerror(unconfined) << "): a filter of its own, such as a container's";
  }
  EXPECT_NE(unconfined, c.expected)
      << "unconfined, the attempt met the same " << std::strerror(c.expected);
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
