// How the accept loop treats a failure to accept a connection or to adopt it (register it with a
// worker's reactor). Errors that concern only the connection being accepted are skipped; running
// out of descriptors, kernel memory or reactor watches is a passing condition that pauses
// accepting; anything else means the listener itself is broken.
#pragma once

#include <cerrno>

#include "net/resource_shortage.hpp"

namespace orvane {

enum class AcceptFailure { one_connection, exhaustion, fatal };

inline AcceptFailure classify_accept_error(int errno_value) {
  if (is_resource_shortage(errno_value)) return AcceptFailure::exhaustion;
  switch (errno_value) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNRESET:
    case ETIMEDOUT:
    case EINTR:
    case EAGAIN:
      return AcceptFailure::one_connection;
    default:
      return AcceptFailure::fatal;
  }
}

}  // namespace orvane
