// What the helper must print about its confinement on the kernel the tests run on: the one place
// every test that reads the helper's standard error (or its journal) takes it from.
//
// The helper confines itself as far as the kernel's Landlock allows and, when that is not all of
// it, says so in one line on standard error as it starts, before any other. The kernel's level is
// asked here the way the helper asks it, so under the Landlock level shim (tests/landlock_level)
// the answer is the level the shim shows.
#pragma once

#include <string>
#include <vector>

namespace orvane::test {

// The Landlock ABI the helper will see; 0 when it has no Landlock at all.
int landlock_abi_seen();

// The lines the helper prints on standard error about its confinement: none when it can confine
// itself fully, else the one line that names what falls short.
std::vector<std::string> confinement_err_lines();

// `others` after the confinement lines: the helper's whole standard error when it prints `others`.
std::vector<std::string> expected_err_lines(std::vector<std::string> others = {});

}  // namespace orvane::test
