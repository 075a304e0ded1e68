#include "server/router.hpp"

#include <array>
#include <charconv>

#include "console/lines.hpp"
#include "http/request_target.hpp"
#include "net/peer_uid.hpp"
#include "orvane_helper/console.hpp"
#include "proxy_request/ws_proxy_request.hpp"
#include "relay/relay_service.hpp"
#include "server/request_body.hpp"
#include "shares/user_shares.hpp"
#include "version.hpp"

namespace orvane {
namespace {

// Every byte of the answers made here is fixed: pages and the page package read the fields, the
// root text and the JSON documents as they stand, so never reword or reformat one.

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

// Feeds the body to the relay request reader as it arrives; once the reader has refused the
// body, the rest is only read to its end, not looked at.
class WsProxyBodyConsumer final : public BodyConsumer {
 public:
  void consume(std::string_view piece) override {
    if (!reader.refused()) reader.feed(piece);
  }
  WsProxyRequestReader reader;
};

// Every answer is made here: its body, its status (200 unless given) and the cross-origin fields.
http::Response build_response(std::string body,
                              std::optional<std::uint16_t> status = std::nullopt) {
  http::Response response;
  response.body = std::move(body);
  if (status) response.status = *status;
  response.fields = kCrossOriginFields;
  return response;
}

// No relay was opened.
RelayAnswer relay_refused() { return {build_response("{\"success\": false}", 503), std::nullopt}; }

}  // namespace

Route route_request(std::string_view method, std::string_view target) {
  const std::string_view path = http::request_path(target);
  if (method == "GET" && path == "/") return Route::root;
  if (method == "GET" && path == "/version") return Route::version;
  if (method == "OPTIONS" && path == "/wsproxy") return Route::relay_preflight;
  if (method == "POST" && path == "/wsproxy") return Route::relay_request;
  return Route::not_found;
}

http::Response handle_request(Route route) {
  switch (route) {
    case Route::root:
      return build_response(std::string(kRootText));
    case Route::version:
      return build_response(version_document());
    case Route::relay_preflight:
      return build_response({});
    case Route::relay_request:
    case Route::not_found:
      break;
  }
  return build_response({}, 404);
}

asio::awaitable<std::optional<RelayAnswer>> handle_relay_request(RequestBody& body,
                                                                 const Result<Requester>& requester,
                                                                 RelayService& relays,
                                                                 UserShares& shares) {
  WsProxyBodyConsumer consumer;
  if (!co_await body.read_to_end(consumer)) co_return std::nullopt;
  auto parsed = consumer.reader.finish();
  if (!parsed) co_return RelayAnswer{build_response({}, 400), std::nullopt};
  // A relay serves the user who asked for it alone: without knowing who that is, none is opened.
  if (!requester) {
    // A client that had closed its end before it could be asked about abandoned its request (a
    // page whose tab closed): no failure of the helper's, and no line.
    if (!peer_has_gone(requester.error()) && shares.allow_line(kUnknownUser)) {
      console::err_line(console::lines::refused_unknown_requester(requester.error().text()));
    }
    co_return relay_refused();
  }
  auto relay = relays.start_tcp_proxy(std::move(parsed->host), *requester);
  if (!relay) co_return relay_refused();
  http::Response granted = build_response(relay_granted(relay->port()));
  co_return RelayAnswer{std::move(granted), std::move(relay)};
}

}  // namespace orvane
