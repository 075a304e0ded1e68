/*
 * Turns errno values and std::error_code into Error values and renders them in two forms. An Error
 * carries either a system code, whose message is looked up only when it is rendered, or a fixed
 * description; text() and diagnostic() branch on that, and both put the accumulated context first.
 */
#include "orvane_helper/error.hpp"

#include <asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace orvane {
namespace {

std::string system_message(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be into the buffer.
  const char* message = ::strerror_r(errno_value, buffer, sizeof buffer);
  // Converting to std::string copies the message before the buffer it may point into goes out of
  // scope.
  return message;
}

// Kind name for an errno value, as shown in the diagnostic form ("Uncategorized" when unnamed).
std::string_view error_kind_name(int errno_value) {
  switch (errno_value) {
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case ENOMEM:
      return "OutOfMemory";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ENOTCONN:
      return "NotConnected";
    case EPIPE:
      return "BrokenPipe";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case EAGAIN:
      return "WouldBlock";
    case ENETDOWN:
      return "NetworkDown";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case EHOSTUNREACH:
      return "HostUnreachable";
    default:
      return "Uncategorized";
  }
}

}  // namespace

Error Error::system(int errno_value) {
  // Zero means no error was recorded, so it becomes a fixed description rather than a system
  // message for code 0.
  if (errno_value == 0) return fixed(kUnspecifiedSystemError);
  return Error(errno_value, {});
}

Error Error::from(const std::error_code& ec) {
  if (!ec) return system(0);
  // Asio reports socket errors in a system category of its own, not the standard one.
  bool is_errno = ec.category() == asio::error::get_system_category() ||
                  ec.category() == std::system_category() ||
                  ec.category() == std::generic_category();
  // Only errno values may pass as codes: asio's end-of-file error has value 2 in its own category,
  // which would read as ENOENT here. Other categories keep just their message.
  if (is_errno) return system(ec.value());
  return fixed(ec.message());
}

Error Error::in_context(std::string_view context) const {
  Error wider = *this;
  // The newest context goes outermost: adding "bind", then "start", gives "start: bind". The copy
  // leaves this Error unchanged.
  wider.context_ = std::string(context) + (context_.empty() ? "" : ": ") + context_;
  return wider;
}

std::string Error::text() const {
  if (!is_system()) return context_prefix() + description_;
  return context_prefix() + system_message(code_) + " (os error " + std::to_string(code_) + ")";
}

std::string Error::diagnostic() const {
  if (!is_system()) return context_prefix() + "Custom { message: \"" + description_ + "\" }";
  return context_prefix() + "Os { code: " + std::to_string(code_) +
         ", kind: " + std::string(error_kind_name(code_)) + ", message: \"" +
         system_message(code_) + "\" }";
}

}  // namespace orvane
