#include "server/router.hpp"

#include <array>
#include <charconv>

#include "orvane_helper/ws_proxy_request.hpp"
#include "relay/tcp_proxy.hpp"
#include "version.hpp"

namespace orvane {
namespace {

// Let any page, public sites included, call the helper on the loopback address.
constexpr std::array<http::ResponseField, 4> kCrossOriginFields = {{
    {"access-control-allow-origin", "*"},
    {"access-control-allow-headers", "Content-Type"},
    {"access-control-allow-methods", "GET, POST, OPTIONS"},
    {"access-control-allow-private-network", "true"},
}};

constexpr std::string_view kRootText = "Orvane helper";

std::string version_document() { return "{\"version\": \"" + std::string(kVersion) + "\"}"; }

std::string relay_granted(std::uint16_t port) {
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  return "{\"success\": true, \"port\": " + std::string(digits, end) + "}";
}

bool is_relay_request(std::string_view method, std::string_view path) {
  return method == "POST" && path == "/wsproxy";
}

}  // namespace

http::Response build_response(std::string body, std::optional<std::uint16_t> status) {
  http::Response response;
  response.body = std::move(body);
  if (status) response.status = *status;
  response.fields = kCrossOriginFields;
  return response;
}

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

std::optional<http::Response> answer_directly(std::string_view method, std::string_view target) {
  std::string_view path = request_path(target);
  if (method == "GET" && path == "/") return build_response(std::string(kRootText));
  if (method == "GET" && path == "/version") return build_response(version_document());
  if (method == "OPTIONS" && path == "/wsproxy") return build_response({});
  if (is_relay_request(method, path)) return std::nullopt;
  return build_response({}, 404);
}

asio::awaitable<HandleResult> handle_request(Request request, Runtime& runtime) {
  if (auto answer = answer_directly(request.method, request.target)) co_return std::move(*answer);

  std::string body;
  if (auto failure = co_await request.body.read_to_end(body)) co_return std::move(*failure);
  auto parsed = parse_ws_proxy_request(body);
  if (!parsed) co_return build_response({}, 400);
  auto port = start_tcp_proxy(std::move(parsed->host), runtime);
  if (!port) co_return build_response("{\"success\": false}", 503);
  co_return build_response(relay_granted(*port));
}

}  // namespace orvane
