// The fixed descriptions a control connection reports after "Error serving connection: ". Fixed
// texts: users' scripts match them and the manual page quotes them, so never reword one.
#pragma once

#include <string_view>

namespace orvane::connection_errors {

inline constexpr std::string_view kClosedEarly = "connection closed before message completed";
inline constexpr std::string_view kReadFailed = "connection error";
inline constexpr std::string_view kWriteFailed = "error writing a body to connection";
inline constexpr std::string_view kServiceFailed = "error from user's Service";

}  // namespace orvane::connection_errors
