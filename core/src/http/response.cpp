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
      return "";
  }
}

std::size_t compose_response_head(const Response& response, const HeadLayout& layout,
                                  std::string_view date, char* out) {
  char* start = out;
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
  if (!(layout.omit_content_length && response.body.empty())) {
    out = put(out, "content-length: ");
    out = std::to_chars(out, out + 20, response.body.size()).ptr;
    out = put(out, "\r\n");
  }
  out = put(out, "date: ");
  out = put(out, date);
  out = put(out, "\r\n\r\n");
  return static_cast<std::size_t>(out - start);
}

std::size_t compose_error_head(std::uint16_t status, int minor_version, std::string_view date,
                               char* out) {
  char* start = out;
  out = put_status_line(out, minor_version, status);
  if (minor_version == 1) out = put(out, "connection: close\r\n");
  out = put(out, "content-length: 0\r\ndate: ");
  out = put(out, date);
  out = put(out, "\r\n\r\n");
  return static_cast<std::size_t>(out - start);
}

}  // namespace orvane::http
