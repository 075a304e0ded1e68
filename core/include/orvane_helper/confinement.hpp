// confine_process: the helper takes away from itself, for the rest of its life, every authority
// it does not need once started (no_new_privs, then Landlock): it may read files only where name
// lookup reads (below /etc, the folders /etc/resolv.conf and /etc/hosts really live in, and the C
// library's folder), may create, write, remove or run no file, may bind TCP only on the control
// port and the relay ports and connect by TCP only to the relay target port and to name servers
// (port 53), and may
// neither signal processes outside itself nor reach abstract UNIX sockets outside itself.
// Descriptors already open (the console streams) stay usable.
//
// Best effort: it applies what the running kernel supports and reports how much that was. Call it
// before any thread starts and before any peer's byte is read: the rules bind the calling thread
// and what it starts later, not threads already running. Nothing is printed.
#pragma once

namespace orvane {

enum class Confinement {
  full,     // every rule above holds
  partial,  // the kernel lacks part of them (older Landlock: no network rules or no scopes)
  none,  // no Landlock at all (not in the kernel, disabled at boot, or refused); no_new_privs only
};

Confinement confine_process();

}  // namespace orvane
