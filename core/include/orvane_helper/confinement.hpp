// confine_process: the helper takes away from itself, for the rest of its life, every authority
// it does not need once started, in four steps:
//   1. no_new_privs: it never gains privileges, not even through a set-user-ID program;
//   2. capabilities (only when it holds any, that is when started as root): it drops them all;
//   3. Landlock: it may read files only where name lookup reads (below /etc, the folders
//      /etc/resolv.conf and /etc/hosts really live in, and the C library's folder), may create,
//      write, remove or run no file, may bind TCP only on the control port and the relay ports and
//      connect by TCP only to the relay target port and to name servers (port 53), and may neither
//      signal processes outside itself nor reach abstract UNIX sockets outside itself;
//   4. a system-call filter (seccomp, confinement/syscall_filter.hpp): no programs run, no
//      keystrokes into its terminal, no other process's memory, no namespaces or mounts, no mode or
//      owner changes, no socket but TCP/UDP over IP, UNIX and netlink socket diagnostics.
// Descriptors already open (the console streams) stay usable.
//
// Best effort: it applies what the running kernel supports and reports each step that fell short,
// with the reason. Call it before any thread starts and before any peer's byte is read: the rules
// bind the calling thread and what it starts later. Nothing is printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane_helper/error.hpp"

namespace orvane {

// How much of Landlock holds.
enum class Confinement {
  full,     // every Landlock rule above holds
  partial,  // the kernel lacks part of them (older Landlock: no network rules or no scopes)
  none,     // no Landlock at all (not in the kernel, disabled at boot, or refused)
};

enum class ConfinementStep { no_new_privs, capabilities, landlock, syscall_filter };

// One step that did not apply in full: a call the kernel (or libseccomp) refused, its errno in
// `cause` and the call as its context; or a part the kernel lacks, `cause` a fixed description.
struct ConfinementShortfall {
  ConfinementStep step;
  Error cause;

  // "Landlock: landlock_create_ruleset refused: Operation not permitted (os error 1)",
  // "Landlock: ABI 3 has no network rules and no scopes", "seccomp: seccomp_load refused: ...".
  std::string text() const;
};

struct ConfinementReport {
  Confinement landlock = Confinement::none;
  bool syscall_filter = false;  // whether the filter is in force (perhaps less a failed rule)
  std::vector<ConfinementShortfall> shortfalls;  // in the order of the steps

  bool full() const { return shortfalls.empty(); }
  // The shortfalls' texts, joined by "; ".
  std::string reasons() const;
};

// The ports the process serves on: the only ones it may bind and (with 53) connect to.
struct ConfinedPorts {
  std::uint16_t control = 45510;      // bound
  std::uint16_t relays_first = 8000;  // bound, up to relays_end (exclusive)
  std::uint16_t relays_end = 9000;
  std::uint16_t target = 8083;  // connected to
};

ConfinementReport confine_process(const ConfinedPorts& ports);

}  // namespace orvane
