/*
 * Composes HTTP/1.x response heads as raw bytes in a caller's fixed buffer. An upper bound on the
 * length is summed first; once it fits, a cursor moves through the buffer, each helper writing at
 * it and returning the new end. The helpers check no bounds themselves, so they may run only after
 * that sum. Error answers take the same path with a default response.
 */
#include "http/response.hpp"

#include <charconv>
#include <cstring>

namespace orvane::http {
namespace {

// Appends text at out and returns the new end.
char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* put_status_line(char* out, int minor_version, std::uint16_t status) {
  out = put(out, minor_version == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  // Exactly three digits have room here, which holds because compose_response_head has already
  // refused statuses outside 100 to 999.
  out = std::to_chars(out, out + 3, status).ptr;
  *out++ = ' ';
  out = put(out, reason_phrase(status));
  return put(out, "\r\n");
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      // The status line stays well formed without a phrase: 204 gives "HTTP/1.1 204 " and the line
      // end.
      return "";
  }
}

std::size_t compose_response_head(const Response& response, const HeadLayout& layout,
                                  std::string_view date, HeadArea area) {
  if (response.status < 100 || response.status > 999) return 0;
  constexpr std::string_view kLongestConnection = "connection: keep-alive\r\n";
  constexpr std::size_t kLongestLength = 20;  // digits of the largest std::size_t
  // Must count every part written below, at its longest. A 431 with no fields and a 29-byte date
  // gives 15 + 31 + 24 + 18 + 20 + 10 + 29 = 147.
  std::size_t most = std::string_view("HTTP/1.1 200 \r\n").size() +
                     reason_phrase(response.status).size() + kLongestConnection.size() +
                     std::string_view("content-length: \r\n").size() + kLongestLength +
                     std::string_view("date: \r\n\r\n").size() + date.size();
  for (const ResponseField& field : response.fields) {
    most += field.name.size() + std::string_view(": \r\n").size() + field.value.size();
  }
  if (most > area.size()) return 0;

  char* const start = area.data();
  char* out = start;
  out = put_status_line(out, layout.minor_version, response.status);
  for (const ResponseField& field : response.fields) {
    out = put(out, field.name);
    out = put(out, ": ");
    out = put(out, field.value);
    out = put(out, "\r\n");
  }
  if (layout.connection == ConnectionField::close) out = put(out, "connection: close\r\n");
  if (layout.connection == ConnectionField::keep_alive) {
    out = put(out, "connection: keep-alive\r\n");
  }
  // A body that is not empty gets its length even when omission was asked for.
  if (!(layout.omit_content_length && response.body.empty())) {
    out = put(out, "content-length: ");
    out = std::to_chars(out, out + kLongestLength, response.body.size()).ptr;
    out = put(out, "\r\n");
  }
  out = put(out, "date: ");
  out = put(out, date);
  out = put(out, "\r\n\r\n");
  return static_cast<std::size_t>(out - start);
}

std::size_t compose_error_head(std::uint16_t status, int minor_version, std::string_view date,
                               HeadArea out) {
  Response response;
  response.status = status;
  HeadLayout layout;
  layout.minor_version = minor_version;
  // HTTP/1.0 closes by default, so only 1.1 has to announce it.
  if (minor_version == 1) layout.connection = ConnectionField::close;
  return compose_response_head(response, layout, date, out);
}

}  // namespace orvane::http
