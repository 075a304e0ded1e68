// Prints what the helper must say about its confinement on this kernel, one line per line it
// prints (nothing when it can confine itself fully): for the checks written in shell, which read
// the helper's journal. Linked statically, so that it runs in a container of another release.
#include <cstdio>

#include "confinement_expectation.hpp"

int main() {
  for (const auto& line : orvane::test::confinement_err_lines()) std::printf("%s\n", line.c_str());
  return 0;
}
