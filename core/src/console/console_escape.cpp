#include "console/console_escape.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane_helper/console.hpp"
#include "text/utf8.hpp"

namespace orvane::console {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t value) {
  char digits[8];
  int count = 0;
  do {
    digits[count++] = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (count > 0) out += digits[--count];
}

}  // namespace

std::string escape_unprintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += text[at++];
      continue;
    }
    if (byte < 0x80) {
      ++at;
      if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\t') {
        out += "\\t";
      } else {
        out += "\\u{";
        append_hex(out, byte);
        out += '}';
      }
      continue;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t length = orvane::text::utf8_sequence_length(bytes + at, bytes + text.size());
    if (length == 0) {
      // Each byte that starts no well-formed sequence is shown on its own; the bytes after it are
      // judged afresh, so a valid character right after a broken one comes through unchanged.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      ++at;
    } else if (byte == 0xc2 && bytes[at + 1] <= 0x9f) {
      // A C1 control, U+0080 to U+009F: C2 80 to C2 9F, its code point being the second byte.
      out += "\\u{";
      append_hex(out, bytes[at + 1]);
      out += '}';
      at += length;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace orvane::console
