// apply_syscall_filter: a seccomp filter the helper loads on itself, after no_new_privs and
// Landlock, which refuses the system calls that reach parts of the kernel the helper never uses
// or that let it act outside itself: running programs, typing into its terminal, reading or
// writing other processes, new namespaces and mounts, kernel keys, BPF, and sockets other than
// TCP/UDP over IPv4 and IPv6, UNIX sockets and socket diagnostics over netlink. A refused call
// fails with EPERM (clone3 with ENOSYS, see the source); nothing is killed. Every other call is
// allowed: see the source for why this is a deny-list.
//
// It binds the calling thread and whatever it starts later, not threads already running. The
// failure says which step failed: the filter is loaded whole or not at all, except that a rule
// libseccomp cannot express on this system is left out and reported while the others are loaded.
#pragma once

#include <optional>
#include <string>

#include "orvane_helper/error.hpp"

namespace orvane {

struct SyscallFilterFailure {
  // Its context names the failing step: "seccomp_load refused: ...", "the rule for mount_setattr
  // refused: ...".
  Error cause;
  bool loaded;  // whether the filter (less the failed rule) is in force anyway
};

std::optional<SyscallFilterFailure> apply_syscall_filter();

// Whether this build's filter lets the process trace its own threads: sanitizer builds only,
// whose leak check stops the threads with ptrace at exit.
bool syscall_filter_allows_ptrace();

}  // namespace orvane
