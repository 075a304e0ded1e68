// The request router of the control server: decides once, from a request's method and path, which
// route it takes, and makes the answers. Every answer carries the four cross-origin fields that
// let a page of any origin call the helper.
//
// Every route but the relay request is answered at once by handle_request, from method and path
// alone, without touching the body. The relay request (POST "/wsproxy") reads its body as it
// arrives, keeping only the host, then takes a port from the relay service for the user who asked;
// the relay starts only once the answer naming its port has been written. Runs inside the task of
// the request's connection; keeps no state of its own.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "orvane_helper/error.hpp"
#include "relay/pending_relay.hpp"
#include "shares/requester.hpp"

namespace orvane {

class RelayService;
class UserShares;
class RequestBody;

enum class Route { root, version, relay_preflight, relay_request, not_found };

// `target` as sent; its path is matched (any query ignored).
Route route_request(std::string_view method, std::string_view target);

// The answer of every route but Route::relay_request.
http::Response handle_request(Route route);

struct RelayAnswer {
  http::Response response;
  // With a 200 answer: the relay to launch once the answer has been written. Dropping it
  // unlaunched (the answer was never written) gives its port back.
  std::optional<PendingRelay> relay;
};

// The answer to POST "/wsproxy": 200 with the port, 400 for a body that names no host, 503 when
// the relay service gives no port (every relay port is taken, the user holds its share of relays,
// or the process is out of descriptors, which the service reports on the console); nullopt when
// the body cannot be read to its end. The request head's method and target must not be used once
// this has started: reading the body may move the connection's buffer.
//
// The relay is for `requester`, the user at the other end of the connection the request came on
// (looked up when it was accepted), and charged to their account. When that user cannot be known
// (the lookup failed, or gave the overflow uid, which names no one user), no relay is opened, the
// answer is the same 503, and standard error says so (console/lines.hpp,
// refused_unknown_requester; rationed as kUnknownUser's console lines), unless the client had
// already closed its end: it abandoned the request, which is no failure.
asio::awaitable<std::optional<RelayAnswer>> handle_relay_request(RequestBody& body,
                                                                 const Result<Requester>& requester,
                                                                 RelayService& relays,
                                                                 UserShares& shares);

}  // namespace orvane
