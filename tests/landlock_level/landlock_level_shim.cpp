// A stand-in for an older kernel's Landlock, for the tests alone: preloaded (LD_PRELOAD) into the
// helper and the test programs, it sits in front of the C library's syscall() and makes Landlock
// look as it does on a kernel of level ORVANE_LANDLOCK_LEVEL (one module per level, named
// landlock_abiN.so), answering the way such a kernel answers:
//   0     no Landlock at all (a kernel booted without it in its lsm= list): every Landlock call
//         fails with EOPNOTSUPP;
//   1..N  the version query answers the lower of that level and the running kernel's, and a
//         ruleset or rule that uses what the level lacks is refused (E2BIG for a ruleset
//         attribute longer than the level knows with anything set in the rest, EINVAL for an
//         unknown right or rule type) before the real kernel sees it.
// What passes is done by the running kernel, so the rules a program sets at the level it is shown
// really hold. Every other system call goes straight through.
#include <dlfcn.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace {

using SyscallFunction = long (*)(long, ...);

constexpr long kVersionFlag = 1;  // LANDLOCK_CREATE_RULESET_VERSION
constexpr long kNetPortRule = 2;  // LANDLOCK_RULE_NET_PORT, ABI 4

SyscallFunction real_syscall() {
  static auto next = reinterpret_cast<SyscallFunction>(::dlsym(RTLD_NEXT, "syscall"));
  return next;
}

constexpr int kLevel = ORVANE_LANDLOCK_LEVEL;

long fail(int code) {
  errno = code;
  return -1;
}

// The rights and the attribute size a kernel of `abi` knows.
struct Known {
  std::uint64_t fs = 0, net = 0, scoped = 0;
  std::size_t attr_size = 8;
};

Known known_at(int abi) {
  Known known;
  known.fs = (1ULL << 13) - 1;           // ABI 1: execute up to make symbolic link
  if (abi >= 2) known.fs |= 1ULL << 13;  // refer
  if (abi >= 3) known.fs |= 1ULL << 14;  // truncate
  if (abi >= 5) known.fs |= 1ULL << 15;  // ioctl on devices
  if (abi >= 4) {
    known.net = 3;  // bind and connect TCP
    known.attr_size = 16;
  }
  if (abi >= 6) {
    known.scoped = 3;  // abstract UNIX sockets and signals
    known.attr_size = 24;
  }
  return known;
}

long create_ruleset(int level, long attr_address, long size, long flags) {
  const SyscallFunction next = real_syscall();
  const long real = next(SYS_landlock_create_ruleset, 0L, 0L, kVersionFlag);
  if (real < 0) return real;  // the running kernel's own refusal stands
  const int abi = level < real ? level : static_cast<int>(real);
  if (flags == kVersionFlag) {
    if (attr_address != 0 || size != 0) return fail(EINVAL);
    return abi;
  }
  if (flags != 0) return fail(EINVAL);
  const auto* attr = reinterpret_cast<const unsigned char*>(attr_address);
  if (attr == nullptr) return fail(EFAULT);
  if (size < 8) return fail(EINVAL);
  const Known known = known_at(abi);
  for (long i = static_cast<long>(known.attr_size); i < size; ++i) {
    if (attr[i] != 0) return fail(E2BIG);
  }
  std::uint64_t fields[3] = {0, 0, 0};
  std::memcpy(fields, attr, static_cast<std::size_t>(size < 24 ? size : 24));
  if ((fields[0] & ~known.fs) != 0 || (fields[1] & ~known.net) != 0 ||
      (fields[2] & ~known.scoped) != 0) {
    return fail(EINVAL);
  }
  return next(SYS_landlock_create_ruleset, attr_address, size, flags);
}

}  // namespace

// A sanitizer runtime insists on being the first library a program loads, and this one comes
// before it. It intercepts nothing the runtime does, so the check is turned off for programs
// that carry a runtime; ASAN_OPTIONS still sets every other option.
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }

extern "C" long syscall(long number, ...) {
  // A system call takes at most six arguments, each passed as a register-sized word: reading six
  // and passing them on is how a wrapper of syscall() forwards any of them.
  va_list list;
  va_start(list, number);
  long a[6];
  for (long& argument : a) argument = va_arg(list, long);
  va_end(list);

  const SyscallFunction next = real_syscall();
  const int level = kLevel;
  const bool landlock = number == SYS_landlock_create_ruleset || number == SYS_landlock_add_rule ||
                        number == SYS_landlock_restrict_self;
  if (!landlock) return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (level == 0) return fail(EOPNOTSUPP);
  if (number == SYS_landlock_create_ruleset) return create_ruleset(level, a[0], a[1], a[2]);
  if (number == SYS_landlock_add_rule && a[1] == kNetPortRule && level < 4) return fail(EINVAL);
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
