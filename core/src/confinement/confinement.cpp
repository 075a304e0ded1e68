#include "orvane_helper/confinement.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <linux/capability.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "confinement/landlock.hpp"
#include "confinement/syscall_filter.hpp"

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

// Landlock as far as the kernel offers it; a refused call leaves Landlock out altogether (the rules
// would not be the ones intended) and is the shortfall.
Confinement apply_landlock(const ConfinedPorts& served,
                           std::vector<ConfinementShortfall>& shortfalls) {
  auto refused = [&shortfalls](std::string call, const Error& cause) {
    shortfalls.push_back({ConfinementStep::landlock, cause.in_context(call + " refused")});
    return Confinement::none;
  };
  auto probed = landlock::probe_abi();
  if (!probed) return refused("landlock_create_ruleset", probed.error());
  int abi = *probed;
  // Everything the kernel can deny is denied; the rules below are the exceptions.
  auto ruleset = landlock::Ruleset::create(landlock::supported_rights(abi));
  if (!ruleset) return refused("landlock_create_ruleset", ruleset.error());

  for (const auto& rule : lookup_rules()) {
    // A path that does not exist here needs no rule.
    if (rule.path.empty()) continue;
    auto failed = ruleset->allow_beneath(rule.path.c_str(), rule.access);
    if (failed && failed->code() != ENOENT && failed->code() != ENOTDIR) {
      return refused("the rule for " + rule.path, *failed);
    }
  }

  std::vector<std::pair<std::uint16_t, std::uint64_t>> ports = {
      {served.control, landlock::net::kBindTcp},
      // Every relay connects to this one port of the host a page names.
      {served.target, landlock::net::kConnectTcp},
      // Name servers: the resolver falls back to TCP for long answers (or uses it throughout
      // with "options use-vc").
      {53, landlock::net::kConnectTcp},
  };
  for (std::uint32_t port = served.relays_first; port < served.relays_end; ++port) {
    ports.emplace_back(static_cast<std::uint16_t>(port), landlock::net::kBindTcp);
  }
  for (auto [port, access] : ports) {
    if (auto failed = ruleset->allow_port(port, access)) {
      return refused("the rule for port " + std::to_string(port), *failed);
    }
  }

  if (auto failed = ruleset->enforce()) return refused("landlock_restrict_self", *failed);
  if (abi >= landlock::kScopeAbi) return Confinement::full;
  std::string lacks = abi >= landlock::kNetworkAbi ? "no scopes" : "no network rules and no scopes";
  shortfalls.push_back(
      {ConfinementStep::landlock, Error::fixed("ABI " + std::to_string(abi) + " has " + lacks)});
  return Confinement::partial;
}

// Started as root, the helper would keep every capability although it needs none (its ports are
// above 1023): they are dropped from the bounding, ambient, inheritable, permitted and effective
// sets. The user ID stays 0, so files root owns stay as reachable as their modes and Landlock let
// them be.
std::optional<ConfinementShortfall> drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, held) != 0) return std::nullopt;
  bool any = false;
  for (const auto& word : held) any = any || word.permitted != 0 || word.effective != 0;
  if (!any) return std::nullopt;
  auto refused = [](const char* call) {
    return ConfinementShortfall{ConfinementStep::capabilities,
                                Error::system(errno).in_context(std::string(call) + " refused")};
  };
  // Capability numbers end where the kernel says EINVAL.
  for (unsigned long capability = 0; capability < 64; ++capability) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      if (errno == EINVAL) break;
      return refused("prctl(PR_CAPBSET_DROP)");
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return refused("prctl(PR_CAP_AMBIENT_CLEAR_ALL)");
  }
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capset, &header, none) != 0) return refused("capset");
  return std::nullopt;
}

}  // namespace

std::string ConfinementShortfall::text() const {
  static constexpr const char* kStepNames[] = {"no_new_privs", "capabilities", "Landlock",
                                               "seccomp"};
  return std::string(kStepNames[static_cast<int>(step)]) + ": " + cause.text();
}

std::string ConfinementReport::reasons() const {
  std::string joined;
  for (const auto& shortfall : shortfalls) {
    if (!joined.empty()) joined += "; ";
    joined += shortfall.text();
  }
  return joined;
}

ConfinementReport confine_process(const ConfinedPorts& ports) {
  ConfinementReport report;
  // Landlock and seccomp require it (or CAP_SYS_ADMIN), and it keeps the helper from ever gaining
  // privileges through a set-user-ID program, whatever else the kernel offers.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    report.shortfalls.push_back(
        {ConfinementStep::no_new_privs,
         Error::system(errno).in_context("prctl(PR_SET_NO_NEW_PRIVS) refused")});
  }
  if (auto shortfall = drop_capabilities()) report.shortfalls.push_back(std::move(*shortfall));
  report.landlock = apply_landlock(ports, report.shortfalls);
  // After Landlock, whose calls the filter would not refuse but need not allow either.
  auto filtered = apply_syscall_filter();
  report.syscall_filter = !filtered || filtered->loaded;
  if (filtered) {
    report.shortfalls.push_back({ConfinementStep::syscall_filter, filtered->cause});
  }
  return report;
}

}  // namespace orvane
