#include "confinement/syscall_filter.hpp"

#include <linux/netlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

namespace orvane {
namespace {

// Why a deny-list. Traced with strace on Debian 12 (glibc 2.36) while the helper served every
// request and relays by address, by /etc/hosts and by a name server over UDP and TCP, the release
// build makes about 60 distinct calls and the sanitizer builds a dozen more. An allow-list would
// have to follow every change below the helper that nobody here controls: glibc 2.41 (Debian 13)
// adds calls and flags (getrandom through the vDSO with its own mmap, rseq, new clone3 and futex
// paths), the NSS modules a hosts line names load at the first lookup and make calls of their own
// (D-Bus, varlink), and each sanitizer release changes its runtime's calls. A call missing from an
// allow-list fails in production, far from its cause. What the helper must never reach is a short,
// stable list instead: the calls below, each a way out of the helper (other programs, other
// processes, the terminal, namespaces, mounts) or into kernel code it never uses (BPF, keys,
// io_uring, raw and packet sockets, most netlink families). Everything else is as unconfined.
//
// What no rule here can do: restrict the address a socket binds to or connects to. seccomp sees
// only the registers of a call, and bind's address is behind a pointer that it cannot (and, since
// another thread could change the memory after the check, must not) read. Landlock's network
// rules name ports only; rules on addresses (cgroup BPF programs, which systemd's SocketBindAllow=
// and IPAddressDeny= are made of) need privileges no user process has. So that the helper listens
// on 127.0.0.1 only is held by its own code (every listener is opened by net/listener.cpp with
// the loopback address), not by the kernel; the kernel holds the ports (Landlock ABI 4).

constexpr int kFchmodat2 = 452;
constexpr int kSetxattrat = 463;
constexpr int kRemovexattrat = 466;

struct Denial {
  int syscall;
  int error;
  // All must hold for the call to be refused; no comparison refuses every use.
  std::vector<scmp_arg_cmp> when;
};

// A comparison of an int argument on the low 32 bits only: the kernel reads such arguments as
// 32-bit values, so a caller could otherwise set high bits the kernel ignores and slip past an
// exact 64-bit comparison.
scmp_arg_cmp low_32_bits_equal(unsigned int arg, std::uint32_t value) {
  return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, 0xffffffffULL, value};
}

std::vector<Denial> denials() {
  std::vector<Denial> list;
  auto deny = [&list](std::initializer_list<int> syscalls) {
    for (int syscall : syscalls) list.push_back({syscall, EPERM, {}});
  };

  // Running a program: Landlock refuses files, but not a memfd run with execveat.
  deny({SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(memfd_create)});

  // Typing into the controlling terminal (TIOCSTI) and the Linux console's own requests. The
  // kernel takes the request as an unsigned int, hence the low-32-bit comparison.
  for (unsigned long request : {TIOCSTI, TIOCLINUX}) {
    list.push_back(
        {SCMP_SYS(ioctl), EPERM, {low_32_bits_equal(1, static_cast<std::uint32_t>(request))}});
  }

  // Reading, writing or stealing from other processes.
#ifndef ORVANE_CONFINE_FOR_SANITIZERS
  // LeakSanitizer's exit check stops the process's threads with ptrace: sanitizer builds keep it.
  deny({SCMP_SYS(ptrace)});
#endif
  deny({SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(process_madvise),
        SCMP_SYS(pidfd_getfd), SCMP_SYS(kcmp)});

  // Kernel interfaces the helper never uses, each a frequent source of kernel exploits. io_uring
  // would also let its operations (opening sockets among them) bypass this filter.
  deny({SCMP_SYS(bpf), SCMP_SYS(userfaultfd), SCMP_SYS(perf_event_open), SCMP_SYS(io_uring_setup),
        SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register), SCMP_SYS(keyctl), SCMP_SYS(add_key),
        SCMP_SYS(request_key)});

  // New namespaces (user namespaces first: they hand out capabilities inside) and mounts.
  deny({SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(mount), SCMP_SYS(umount2),
        SCMP_SYS(pivot_root), SCMP_SYS(move_mount), SCMP_SYS(open_tree), SCMP_SYS(fsopen),
        SCMP_SYS(fsmount), SCMP_SYS(fsconfig), SCMP_SYS(fspick), SCMP_SYS(mount_setattr),
        SCMP_SYS(chroot)});
  for (std::uint32_t flag : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                             CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET}) {
    // The kernel reads clone's flags from their low 32 bits.
    list.push_back({SCMP_SYS(clone), EPERM, {{0, SCMP_CMP_MASKED_EQ, flag, flag}}});
  }
  // clone3 passes its flags in memory, which seccomp cannot read, so it is refused as a kernel
  // without it would: glibc (2.34 and later, 2.36 here and 2.41 on Debian 13 alike) then starts
  // threads with clone, whose flags the rules above do see. Container runtimes do the same.
  list.push_back({SCMP_SYS(clone3), ENOSYS, {}});

  // Sockets: TCP and UDP over IPv4 and IPv6 (control server, relays, name servers), UNIX sockets
  // (nscd, systemd-resolved, the service manager) and socket diagnostics over netlink (the user
  // behind a loopback connection). Every other family, raw and packet sockets, and every other
  // netlink protocol (routing among them, which root could change) are refused. Families are
  // compared on all 64 bits: a value with any high bit set is caught by the last range, so the
  // low-bit trick cannot reach an allowed family either.
  for (int family = 0; family < AF_NETLINK; ++family) {
    if (family == AF_UNIX || family == AF_INET || family == AF_INET6) continue;
    list.push_back(
        {SCMP_SYS(socket), EPERM, {{0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(family), 0}}});
  }
  list.push_back({SCMP_SYS(socket), EPERM, {{0, SCMP_CMP_GT, AF_NETLINK, 0}}});
  list.push_back({SCMP_SYS(socket),
                  EPERM,
                  {{0, SCMP_CMP_EQ, AF_NETLINK, 0}, {2, SCMP_CMP_NE, NETLINK_SOCK_DIAG, 0}}});
  // Over IPv4 and IPv6, only a stream over TCP and a datagram over UDP (protocol 0 names either):
  // no raw or packet socket, and none of SCTP, DCCP, UDP-Lite, MPTCP or ping sockets, each of
  // which would bring a protocol of the kernel's (and perhaps its module) within the helper's
  // reach. The type is compared without SOCK_NONBLOCK and SOCK_CLOEXEC (the kernel refuses any
  // other flag); the protocol, an int, on its low 32 bits below the allowed one, and on all 64
  // above it, so a value with high bits set is refused whatever its low bits.
  for (int family : {AF_INET, AF_INET6}) {
    const scmp_arg_cmp in_family{0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(family), 0};
    for (int type : {SOCK_RAW, SOCK_RDM, SOCK_SEQPACKET, SOCK_DCCP, SOCK_PACKET}) {
      list.push_back({SCMP_SYS(socket),
                      EPERM,
                      {in_family, {1, SCMP_CMP_MASKED_EQ, 0xf, static_cast<scmp_datum_t>(type)}}});
    }
    for (auto [type, allowed] :
         {std::pair{SOCK_STREAM, IPPROTO_TCP}, std::pair{SOCK_DGRAM, IPPROTO_UDP}}) {
      const scmp_arg_cmp of_type{1, SCMP_CMP_MASKED_EQ, 0xf, static_cast<scmp_datum_t>(type)};
      for (int protocol = 1; protocol < allowed; ++protocol) {
        list.push_back(
            {SCMP_SYS(socket),
             EPERM,
             {in_family, of_type, low_32_bits_equal(2, static_cast<std::uint32_t>(protocol))}});
      }
      list.push_back(
          {SCMP_SYS(socket),
           EPERM,
           {in_family, of_type, {2, SCMP_CMP_GT, static_cast<scmp_datum_t>(allowed), 0}}});
    }
  }
  list.push_back({SCMP_SYS(socketpair), EPERM, {{0, SCMP_CMP_NE, AF_UNIX, 0}}});

  // Changing a file's mode, owner, extended attributes (access control lists among them) or times:
  // Landlock's rights govern none of these, and a file's owner needs no privilege for them, so a
  // helper could otherwise make the user's files readable or writable by others (or, started as
  // root, make a program of root's set-user-ID).
  deny({SCMP_SYS(chmod), SCMP_SYS(fchmod), SCMP_SYS(fchmodat), SCMP_SYS(chown), SCMP_SYS(fchown),
        SCMP_SYS(lchown), SCMP_SYS(fchownat), SCMP_SYS(setxattr), SCMP_SYS(lsetxattr),
        SCMP_SYS(fsetxattr), SCMP_SYS(removexattr), SCMP_SYS(lremovexattr), SCMP_SYS(fremovexattr),
        SCMP_SYS(utime), SCMP_SYS(utimes), SCMP_SYS(futimesat), SCMP_SYS(utimensat)});
#if defined(__x86_64__) || defined(__aarch64__)
  // Their newer forms, after Debian 12's libseccomp (2.5.4) and kernel headers, by number: calls
  // from 424 on have one number on every architecture but alpha.
  deny({kFchmodat2, kSetxattrat, kRemovexattrat});
#endif

  // Calls only the superuser can use, each refused anyway unless the helper was started as root:
  // no helper started by hand as root should be able to reach them either.
  deny({SCMP_SYS(kexec_load),
        SCMP_SYS(kexec_file_load),
        SCMP_SYS(init_module),
        SCMP_SYS(finit_module),
        SCMP_SYS(delete_module),
        SCMP_SYS(iopl),
        SCMP_SYS(ioperm),
        SCMP_SYS(swapon),
        SCMP_SYS(swapoff),
        SCMP_SYS(reboot),
        SCMP_SYS(acct),
        SCMP_SYS(quotactl),
        SCMP_SYS(quotactl_fd),
        SCMP_SYS(name_to_handle_at),
        SCMP_SYS(open_by_handle_at),
        SCMP_SYS(lookup_dcookie),
        SCMP_SYS(syslog),
        SCMP_SYS(sethostname),
        SCMP_SYS(setdomainname),
        SCMP_SYS(settimeofday),
        SCMP_SYS(clock_settime),
        SCMP_SYS(clock_adjtime),
        SCMP_SYS(adjtimex),
        SCMP_SYS(vhangup),
        SCMP_SYS(fanotify_init),
        SCMP_SYS(uselib)});
  // Personality flags such as READ_IMPLIES_EXEC would change how memory is mapped; asking for the
  // current one (0xffffffff) stays allowed.
  list.push_back({SCMP_SYS(personality), EPERM, {{0, SCMP_CMP_NE, 0xffffffffULL, 0}}});
  return list;
}

// Frees the filter's context however the function leaves.
struct Context {
  scmp_filter_ctx ctx;
  ~Context() { seccomp_release(ctx); }
};

}  // namespace

std::optional<SyscallFilterFailure> apply_syscall_filter() {
  // The filter is loaded with prctl(PR_SET_SECCOMP), never seccomp(2): libseccomp would first probe
  // seccomp(2), which a service manager's own filter may not allow and may answer by killing the
  // process (systemd's @system-service lacks it), whereas prctl is in every such set. The price is
  // SECCOMP_FILTER_FLAG_TSYNC, which only seccomp(2) offers: like Landlock, the filter binds the
  // calling thread and what it starts from now on.
  seccomp_api_set(1);
  Context filter{seccomp_init(SCMP_ACT_ALLOW)};
  if (filter.ctx == nullptr) {
    return SyscallFilterFailure{Error::system(ENOMEM).in_context("seccomp_init failed"), false};
  }
  // Real errno values from the kernel instead of libseccomp's ECANCELED, and a call of another
  // architecture (int 0x80, x32) fails instead of killing the process.
  for (auto [attribute, value] : {std::pair{SCMP_FLTATR_API_SYSRAWRC, 1U},
                                  std::pair{SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)}}) {
    int failed = seccomp_attr_set(filter.ctx, attribute, value);
    if (failed != 0) {
      return SyscallFilterFailure{Error::system(-failed).in_context("seccomp_attr_set failed"),
                                  false};
    }
  }

  std::optional<SyscallFilterFailure> left_out;
  for (const Denial& denial : denials()) {
    int failed =
        seccomp_rule_add_array(filter.ctx, SCMP_ACT_ERRNO(denial.error), denial.syscall,
                               static_cast<unsigned int>(denial.when.size()), denial.when.data());
    if (failed != 0 && !left_out) {
      char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, denial.syscall);
      left_out = SyscallFilterFailure{Error::system(-failed).in_context(
                                          std::string("the rule for ") +
                                          (name != nullptr ? name : "a system call") + " refused"),
                                      true};
      ::free(name);
    }
  }

  int failed = seccomp_load(filter.ctx);
  if (failed != 0)
    return SyscallFilterFailure{Error::system(-failed).in_context("seccomp_load refused"), false};
  return left_out;
}

bool syscall_filter_allows_ptrace() {
#ifdef ORVANE_CONFINE_FOR_SANITIZERS
  return true;
#else
  return false;
#endif
}

}  // namespace orvane
