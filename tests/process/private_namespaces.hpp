// Process tests that need a network and a resolver of their own: the test runs itself again in
// private network and mount namespaces (root only), where it owns 127.0.0.1:53 and may put files
// of its own over /etc/resolv.conf or /etc/hosts without touching the host's.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orvane::test {

// True in the run made by rerun_in_private_namespaces().
bool inside_private_namespaces();

enum class Rerun { passed, failed, unavailable };
// Runs the current test alone again in private network and mount namespaces and waits (bounded)
// for it; unavailable when such namespaces cannot be made here (not root). Its output goes to
// this test's output.
Rerun rerun_in_private_namespaces();

// Inside: brings the loopback interface up.
bool bring_loopback_up();
// Inside: puts a file holding `text` over `path` (a bind mount) for this mount namespace.
bool mount_over(const std::string& path, const std::string& text);

}  // namespace orvane::test

// The first statement of such a test. Outside the namespaces it runs the test again inside and
// returns, with the rerun's outcome as this test's (skipped where the namespaces cannot be made);
// inside it does nothing, and the test goes on.
#define ORVANE_RUN_IN_PRIVATE_NAMESPACES()                                             \
  if (!::orvane::test::inside_private_namespaces()) {                                  \
    const ::orvane::test::Rerun rerun = ::orvane::test::rerun_in_private_namespaces(); \
    if (rerun == ::orvane::test::Rerun::unavailable) {                                 \
      GTEST_SKIP() << "needs root for private network and mount namespaces";           \
    }                                                                                  \
    EXPECT_EQ(rerun, ::orvane::test::Rerun::passed)                                    \
        << "the run in private namespaces failed (its output is above)";               \
    return;                                                                            \
  }
