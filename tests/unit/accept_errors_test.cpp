// How the accept loop classes the failures of accept4 and of adopting the accepted socket: a
// shortage pauses accepting, a failure of one connection is skipped, only a broken listener stops
// the control server.
#include "server/accept_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace orvane {
namespace {

TEST(AcceptErrors, ShortagesPauseOneConnectionFailuresAreSkippedTheRestIsFatal) {
  struct Case {
    int errno_value;
    AcceptFailure expected;
  };
  const Case cases[] = {
      {EMFILE, AcceptFailure::exhaustion},   // the process's descriptors
      {ENFILE, AcceptFailure::exhaustion},   // the system's descriptors
      {ENOBUFS, AcceptFailure::exhaustion},  // socket buffers
      {ENOMEM, AcceptFailure::exhaustion},   // kernel memory
      {ENOSPC, AcceptFailure::exhaustion},   // epoll watches, met when a socket is adopted
      {ECONNABORTED, AcceptFailure::one_connection},
      {ECONNRESET, AcceptFailure::one_connection},
      {EPERM, AcceptFailure::one_connection},  // a firewall rule refused this connection
      {EAGAIN, AcceptFailure::one_connection},
      {EBADF, AcceptFailure::fatal},
      {EINVAL, AcceptFailure::fatal},  // the socket is no longer listening
      {ENOTSOCK, AcceptFailure::fatal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_accept_error(c.errno_value), c.expected)
        << c.errno_value << " (" << std::strerror(c.errno_value) << ")";
  }
}

}  // namespace
}  // namespace orvane
