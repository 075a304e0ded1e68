// The "date" header value: an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT", 29 bytes) of the
// current second. Formatted at most once per second per thread and cached per thread, so it needs
// no lock; the view stays valid until the same thread asks again.
#pragma once

#include <ctime>
#include <string_view>

namespace orvane::http {

inline constexpr std::size_t kHttpDateLength = 29;

std::string_view current_http_date();

}  // namespace orvane::http
