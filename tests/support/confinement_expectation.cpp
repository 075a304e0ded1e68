/*
 * Asks the running kernel for its Landlock ABI and turns the answer into the line expected on the
 * helper's standard error. A failed call gives the error's text and number, a version below the
 * scope level names the features it lacks, and a sufficient version gives no line. Lines the
 * caller expects besides are appended after it.
 */
#include "confinement_expectation.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::test {
namespace {

constexpr long kVersionFlag = 1;  // LANDLOCK_CREATE_RULESET_VERSION
constexpr int kNetworkAbi = 4;    // network rules
constexpr int kScopeAbi = 6;      // scopes

// The Landlock part of the line: empty when Landlock holds in full.
std::string landlock_shortfall() {
  // With a null attribute, size 0 and this flag the call creates no ruleset and returns the
  // highest ABI supported, so there is no descriptor to close.
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kVersionFlag);
  if (abi < 0) {
    // Saved at once, since building the strings below may change errno.
    const int code = errno;
    return "landlock_create_ruleset refused: " + std::string(std::strerror(code)) + " (os error " +
           std::to_string(code) + ")";
  }
  if (abi >= kScopeAbi) return {};
  // ABI 5 gives "ABI 5 has no scopes"; ABI 3 lacks both features.
  return "ABI " + std::to_string(abi) + " has " +
         (abi >= kNetworkAbi ? "no scopes" : "no network rules and no scopes");
}

}  // namespace

int landlock_abi_seen() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kVersionFlag);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

std::vector<std::string> confinement_err_lines() {
  const std::string shortfall = landlock_shortfall();
  if (shortfall.empty()) return {};
  return {"This system's kernel cannot fully confine the Orvane helper (Landlock: " + shortfall +
          "): it runs with more access to files, ports and processes than it needs"};
}

std::vector<std::string> expected_err_lines(std::vector<std::string> others) {
  std::vector<std::string> lines = confinement_err_lines();
  lines.insert(lines.end(), others.begin(), others.end());
  return lines;
}

}  // namespace orvane::test
