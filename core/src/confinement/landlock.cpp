#include "confinement/landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::landlock {
namespace {

// The ruleset attribute as of ABI 6. The kernel reads as many bytes as it knows and insists that
// any further ones are zero, so one layout serves every ABI as long as the rights an older
// kernel lacks are left at zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// Rule type 2 and its attribute (ABI 4), absent from Debian 12's header.
constexpr int kRuleNetPort = 2;
struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};

// Rights that apply to a file itself; the others only make sense below a directory.
constexpr std::uint64_t kFileRights =
    fs::kExecute | fs::kWriteFile | fs::kReadFile | fs::kTruncate | fs::kIoctlDev;

long create_ruleset(const RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

}  // namespace

Result<int> probe_abi() {
  long abi = create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) return Error::system(errno);
  return static_cast<int>(abi);
}

int abi_version() {
  auto abi = probe_abi();
  return abi ? *abi : 0;
}

Rights supported_rights(int abi) {
  Rights rights;
  if (abi < 1) return rights;
  rights.fs = fs::kExecute | fs::kWriteFile | fs::kReadFile | fs::kReadDir | fs::kRemoveDir |
              fs::kRemoveFile | fs::kMakeChar | fs::kMakeDir | fs::kMakeReg | fs::kMakeSock |
              fs::kMakeFifo | fs::kMakeBlock | fs::kMakeSym;
  if (abi >= 2) rights.fs |= fs::kRefer;
  if (abi >= 3) rights.fs |= fs::kTruncate;
  if (abi >= kNetworkAbi) rights.net = net::kBindTcp | net::kConnectTcp;
  if (abi >= 5) rights.fs |= fs::kIoctlDev;
  if (abi >= kScopeAbi) rights.scoped = scope::kAbstractUnixSocket | scope::kSignal;
  return rights;
}

Result<Ruleset> Ruleset::create(const Rights& handled) {
  RulesetAttr attr{handled.fs, handled.net, handled.scoped};
  long fd = create_ruleset(&attr, sizeof attr, 0);
  if (fd < 0) return Error::system(errno);
  return Ruleset(OwnedFd(static_cast<int>(fd)), handled);
}

std::optional<Error> Ruleset::allow_beneath(const char* path, std::uint64_t access) {
  OwnedFd target(::open(path, O_PATH | O_CLOEXEC));
  if (!target.valid()) return Error::system(errno);
  struct stat status {};
  if (::fstat(target.get(), &status) != 0) return Error::system(errno);
  access &= handled_.fs;
  if (!S_ISDIR(status.st_mode)) access &= kFileRights;
  std::optional<Error> outcome;
  if (access != 0) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = target.get();
    if (::syscall(SYS_landlock_add_rule, fd_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      outcome = Error::system(errno);
    }
  }
  return outcome;
}

std::optional<Error> Ruleset::allow_port(std::uint16_t port, std::uint64_t access) {
  access &= handled_.net;
  if (access == 0) return std::nullopt;
  NetPortAttr rule{access, port};
  if (::syscall(SYS_landlock_add_rule, fd_.get(), kRuleNetPort, &rule, 0) != 0) {
    return Error::system(errno);
  }
  return std::nullopt;
}

std::optional<Error> Ruleset::enforce() {
  if (::syscall(SYS_landlock_restrict_self, fd_.get(), 0) != 0) return Error::system(errno);
  return std::nullopt;
}

}  // namespace orvane::landlock
