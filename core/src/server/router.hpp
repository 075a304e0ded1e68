// The request router of the control server: handle_request answers one request by its method and
// path alone, and build_response makes every answer with the four cross-origin fields that let a
// page of any origin call the helper. Stateless; runs inside the task of the request's connection.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/response.hpp"
#include "orvane_helper/error.hpp"

namespace orvane {

class Runtime;

// The request body as the router sees it. Only POST "/wsproxy" reads it.
class BodyReader {
 public:
  // Appends the whole body, in arrival order, to `out`. An error when it cannot be read to its end.
  virtual asio::awaitable<std::optional<Error>> read_to_end(std::string& out) = 0;

 protected:
  ~BodyReader() = default;
};

struct Request {
  std::string_view method;
  std::string_view target;
  BodyReader& body;
};

using HandleResult = std::variant<http::Response, Error>;

// The answer to one request, or an error when the relay request's body could not be read.
asio::awaitable<HandleResult> handle_request(Request request, Runtime& runtime);

// The answer to requests whose body is never read (every route but the relay request), without
// a coroutine; nullopt for the relay request.
std::optional<http::Response> answer_directly(std::string_view method, std::string_view target);

http::Response build_response(std::string body, std::optional<std::uint16_t> status = std::nullopt);

// The path the router matches: the target's path component, before any "?".
std::string_view request_path(std::string_view target);

}  // namespace orvane
