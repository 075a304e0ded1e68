// How the accept loop treats an accept failure. Errors that concern only the connection being
// accepted are skipped; running out of descriptors or kernel memory is a passing condition that
// pauses accepting; anything else means the listener itself is broken.
#pragma once

#include <cerrno>

namespace orvane {

enum class AcceptFailure { one_connection, exhaustion, fatal };

inline AcceptFailure classify_accept_error(int errno_value) {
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
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::exhaustion;
    default:
      return AcceptFailure::fatal;
  }
}

}  // namespace orvane
