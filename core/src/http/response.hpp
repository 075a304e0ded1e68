// Response: what the router answers and the connection writes. A status, an ordered list of header
// fields (fixed, static text: the router's fields never vary) and one complete body of known
// length. The connection adds "connection", "content-length" and "date" after the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::http {

struct ResponseField {
  std::string_view name;  // lower case, as written
  std::string_view value;
};

struct Response {
  std::uint16_t status = 200;
  std::span<const ResponseField> fields;
  std::string body;
};

// The standard reason phrase for the statuses this server sends ("" for others).
std::string_view reason_phrase(std::uint16_t status);

enum class ConnectionField { none, close, keep_alive };

struct HeadLayout {
  int minor_version = 1;  // status-line version: HTTP/1.<minor>
  ConnectionField connection = ConnectionField::none;
  bool omit_content_length = false;  // a HEAD answer with an empty body
};

// The room a head is composed in; every answer of the router fits it (a unit test checks each).
inline constexpr std::size_t kMaxResponseHead = 512;
using HeadArea = std::span<char, kMaxResponseHead>;

// Writes the response head (status line, the response's fields, connection, content-length, date,
// empty line) into `out` and returns its length. The bound is checked here, once, before the first
// byte is written, from the lengths of the parts (a content-length counted at its longest): a head
// that might not fit, or a status that is not three digits, is not written at all and 0 is
// returned. Every part is the program's own, so 0 is a fault of the program, never of a peer.
std::size_t compose_response_head(const Response& response, const HeadLayout& layout,
                                  std::string_view date, HeadArea out);

// The automatic answer to a head that could not be accepted: status line, "connection: close"
// when the version is HTTP/1.1, "content-length: 0", "date", nothing else. Composed, and bounded,
// as compose_response_head composes an answer with no fields and no body: with an HTTP date its
// bound is under 150 bytes, so only a status that is not three digits gives 0.
std::size_t compose_error_head(std::uint16_t status, int minor_version, std::string_view date,
                               HeadArea out);

// The interim answer to "expect: 100-continue".
inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace orvane::http
