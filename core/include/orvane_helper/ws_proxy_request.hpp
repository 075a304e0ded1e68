// WsProxyRequest: the parsed body of POST "/wsproxy", naming the host a relay is to reach.
//
// parse_ws_proxy_request reads one complete body in a single pass and accepts exactly two shapes:
// an object with the string member "host" exactly once (other members skipped, whatever their
// well-formed value), or an array holding exactly one string. It never recurses per nesting level,
// so any depth of skipped value is safe. A refused body yields nullopt; the reason is not kept
// because nobody uses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct WsProxyRequest {
  std::string host;  // decoded, valid UTF-8, may be empty
};

std::optional<WsProxyRequest> parse_ws_proxy_request(std::string_view body);

}  // namespace orvane
