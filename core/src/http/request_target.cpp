#include "http/request_target.hpp"

namespace orvane::http {

std::string_view request_path(std::string_view target) {
  if (target == "*") return target;
  if (!target.empty() && target.front() == '/') return target.substr(0, target.find('?'));
  // Absolute form: scheme "://" authority, then the path; an empty path is "/".
  auto scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos) {
    auto rest = target.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos || rest[path_start] == '?') return "/";
    rest = rest.substr(path_start);
    return rest.substr(0, rest.find('?'));
  }
  // Authority form ("host:port") has no path.
  return {};
}

}  // namespace orvane::http
