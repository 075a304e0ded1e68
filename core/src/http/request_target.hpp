// request_path: the path component of a request target, as the router matches it. Pure.
#pragma once

#include <string_view>

namespace orvane::http {

// Origin form: the target before any "?". Absolute form: the path after the authority ("/" when
// empty). "*" stays "*". Authority form ("host:port") has no path: empty.
std::string_view request_path(std::string_view target);

}  // namespace orvane::http
