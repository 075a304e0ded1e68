// The test oracle for WsProxyRequestReader: a whole-buffer reader of the same body (see the .cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_request/ws_proxy_request.hpp"

namespace orvane::oracle {

struct WholeBodyAnswer {
  std::optional<std::string> host;  // nullopt: refused
  std::size_t depth = 0;            // of an accepted body, counting the outer object as level 1
};

// The old reader's answer, with no limit on the host's length or on the nesting depth.
WholeBodyAnswer read_whole_body(std::string_view body);

// What the product must answer: the old reader's answer, refused past kMaxHostLength or
// kMaxNestingDepth.
std::optional<std::string> expected_host(std::string_view body);

}  // namespace orvane::oracle
