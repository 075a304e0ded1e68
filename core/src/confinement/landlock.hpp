// The kernel's Landlock interface, as this helper uses it, through its own system calls.
//
// abi_version() says which Landlock ABI the running kernel offers (0: none). supported_rights()
// gives the rights of that ABI that this program knows, which is what a ruleset should handle:
// every handled right is denied unless a rule allows it, and a right the kernel does not know
// cannot be handled at all. A Ruleset collects rules and then enforces them on the calling
// thread and every thread or process it starts afterwards (never on threads already running);
// enforcing needs no_new_privs (or CAP_SYS_ADMIN) first. The descriptor it owns is closed at
// destruction. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "orvane_helper/error.hpp"
#include "orvane_helper/owned_fd.hpp"

namespace orvane::landlock {

// Rights as the kernel numbers them. Debian 12's linux-libc-dev stops at ABI 2, so the rights of
// later ABIs are written out here; their values are part of the kernel's stable interface.
namespace fs {
inline constexpr std::uint64_t kExecute = 1ULL << 0;
inline constexpr std::uint64_t kWriteFile = 1ULL << 1;
inline constexpr std::uint64_t kReadFile = 1ULL << 2;
inline constexpr std::uint64_t kReadDir = 1ULL << 3;
inline constexpr std::uint64_t kRemoveDir = 1ULL << 4;
inline constexpr std::uint64_t kRemoveFile = 1ULL << 5;
inline constexpr std::uint64_t kMakeChar = 1ULL << 6;
inline constexpr std::uint64_t kMakeDir = 1ULL << 7;
inline constexpr std::uint64_t kMakeReg = 1ULL << 8;
inline constexpr std::uint64_t kMakeSock = 1ULL << 9;
inline constexpr std::uint64_t kMakeFifo = 1ULL << 10;
inline constexpr std::uint64_t kMakeBlock = 1ULL << 11;
inline constexpr std::uint64_t kMakeSym = 1ULL << 12;
inline constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
inline constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
}  // namespace fs
namespace net {  // ABI 4
inline constexpr std::uint64_t kBindTcp = 1ULL << 0;
inline constexpr std::uint64_t kConnectTcp = 1ULL << 1;
}  // namespace net
namespace scope {  // ABI 6
inline constexpr std::uint64_t kAbstractUnixSocket = 1ULL << 0;
inline constexpr std::uint64_t kSignal = 1ULL << 1;
}  // namespace scope

// The first ABI that offers network rules, and the first that offers scopes.
inline constexpr int kNetworkAbi = 4;
inline constexpr int kScopeAbi = 6;

struct Rights {
  std::uint64_t fs = 0;
  std::uint64_t net = 0;
  std::uint64_t scoped = 0;
};

// The running kernel's Landlock ABI version, or why there is none: ENOSYS when Landlock is not
// built in, EOPNOTSUPP when it is not enabled at boot, EPERM when a system-call filter (a
// container's) refuses the call.
Result<int> probe_abi();
// The same, 0 when there is none.
int abi_version();

// The rights known to this program that ABI `abi` offers.
Rights supported_rights(int abi);

class Ruleset {
 public:
  // A ruleset that handles `handled` (which must be a subset of the running kernel's rights).
  static Result<Ruleset> create(const Rights& handled);

  Ruleset(Ruleset&& other) noexcept = default;
  Ruleset& operator=(Ruleset&&) = delete;
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;

  // Allows `access` below the directory (or on the file) that `path` names, following symbolic
  // links: the rule holds for that file system object, wherever it is reached from later. Rights
  // the ruleset does not handle are dropped from `access` (they are allowed anyway), and so are
  // directory rights when `path` is a file.
  std::optional<Error> allow_beneath(const char* path, std::uint64_t access);
  // Allows `access` (net:: rights, those not handled dropped) for TCP port `port`.
  std::optional<Error> allow_port(std::uint16_t port, std::uint64_t access);
  // Enforces the ruleset on the calling thread and what it starts from now on.
  std::optional<Error> enforce();

 private:
  Ruleset(OwnedFd fd, const Rights& handled) : fd_(std::move(fd)), handled_(handled) {}
  OwnedFd fd_;
  Rights handled_;
};

}  // namespace orvane::landlock
