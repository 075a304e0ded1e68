#include "orvane_helper/confinement.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "confinement/landlock.hpp"
#include "orvane_helper/relay_service.hpp"
#include "orvane_helper/serve.hpp"

namespace orvane {
namespace {

// The folder holding `path` once symbolic links are resolved; empty when it does not exist.
std::string real_folder_of(const char* path) {
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) == nullptr) return {};
  std::string folder(resolved);
  folder.erase(folder.find_last_of('/') + 1);
  return folder;
}

struct ReadRule {
  std::string path;
  std::uint64_t access;
};

// What name lookup (getaddrinfo) reads, measured with strace on Debian 12 for a name in
// /etc/hosts, a name answered by a name server over UDP and over TCP, and a name that does not
// exist. Only reading files is needed: the nscd socket and the sockets of systemd-resolved or
// avahi are connected to, which Landlock's file rights do not govern.
std::vector<ReadRule> lookup_rules() {
  constexpr std::uint64_t kRead = landlock::fs::kReadFile;
  std::vector<ReadRule> rules = {
      // nsswitch.conf, hosts, resolv.conf, host.conf, gai.conf, and ld.so.cache to find NSS
      // modules. The folder rather than the files: a rule follows a file, and these files are
      // replaced (renamed over) when they change, by DHCP clients and editors alike.
      {"/etc/", kRead},
      // resolv.conf is often a link into /run (systemd-resolved, NetworkManager, resolvconf), and
      // the link is followed at every lookup; hosts may be a link too.
      {real_folder_of("/etc/resolv.conf"), kRead},
      {real_folder_of("/etc/hosts"), kRead},
  };
  // NSS modules a host line names (mdns4_minimal, myhostname, resolve, ...) are loaded at the
  // first lookup from the C library's own folder.
  Dl_info c_library{};
  if (::dladdr(reinterpret_cast<void*>(&::getaddrinfo), &c_library) != 0 &&
      c_library.dli_fname != nullptr) {
    rules.push_back({real_folder_of(c_library.dli_fname), kRead});
  }
#ifdef ORVANE_CONFINE_FOR_SANITIZERS
  // Sanitizer builds only, never the release binary. LeakSanitizer's exit check lists the
  // process's threads in /proc/PID/task and reads /proc/PID/maps; a report is symbolized in the
  // process itself (GCC's sanitizers), from the executable (reached through /proc/self/exe), the
  // libraries and their separate debug information.
  rules.push_back({"/proc/self/", kRead | landlock::fs::kReadDir});
  rules.push_back({"/proc/self/exe", kRead});
  rules.push_back({"/usr/lib/debug/", kRead});
#endif
  return rules;
}

Confinement apply_landlock() {
  int abi = landlock::abi_version();
  if (abi == 0) return Confinement::none;
  // Everything the kernel can deny is denied; the rules below are the exceptions.
  auto ruleset = landlock::Ruleset::create(landlock::supported_rights(abi));
  if (!ruleset) return Confinement::none;

  for (const auto& rule : lookup_rules()) {
    // A path that does not exist here needs no rule; any other failure means the rules would not
    // be the ones intended, so none are enforced.
    if (rule.path.empty()) continue;
    auto failed = ruleset->allow_beneath(rule.path.c_str(), rule.access);
    if (failed && failed->code() != ENOENT && failed->code() != ENOTDIR) return Confinement::none;
  }

  const ServeOptions control;
  const RelaySettings relays;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> ports = {
      {control.port, landlock::net::kBindTcp},
      // Every relay connects to this one port of the host a page names.
      {relays.target_port, landlock::net::kConnectTcp},
      // Name servers: the resolver falls back to TCP for long answers (or uses it throughout
      // with "options use-vc").
      {53, landlock::net::kConnectTcp},
  };
  for (std::uint32_t port = relays.first_port; port < relays.ports_end; ++port) {
    ports.emplace_back(static_cast<std::uint16_t>(port), landlock::net::kBindTcp);
  }
  for (auto [port, access] : ports) {
    if (ruleset->allow_port(port, access)) return Confinement::none;
  }

  if (ruleset->enforce()) return Confinement::none;
  return abi >= landlock::kScopeAbi ? Confinement::full : Confinement::partial;
}

}  // namespace

Confinement confine_process() {
  // Landlock requires it, and it keeps the helper from ever gaining privileges through a
  // set-user-ID program, whatever else the kernel offers.
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  return apply_landlock();
}

}  // namespace orvane
