// Byte classes shared by the request-head parser and the chunked decoder (internal).
//
// One 256-entry table answers "is this byte a tchar / a field-value byte / a hex digit" with a
// single load, which is what keeps the per-byte loops of both parsers short. The table is built
// at compile time and is read-only, so it is safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane::http::detail {

inline constexpr std::uint8_t kTchar = 1;       // RFC 9110 token character
inline constexpr std::uint8_t kFieldValue = 2;  // VCHAR, SP, HTAB, obs-text (0x80-0xFF)
inline constexpr std::uint8_t kVisible = 4;     // VCHAR 0x21-0x7E (request-target bytes)
inline constexpr std::uint8_t kHexDigit = 8;

constexpr std::array<std::uint8_t, 256> make_char_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    const bool tchar =
        alpha || digit ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (tchar) bits |= kTchar;
    if ((c >= 0x20 && c <= 0x7E) || c == '\t' || c >= 0x80) bits |= kFieldValue;
    if (c >= 0x21 && c <= 0x7E) bits |= kVisible;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= kHexDigit;
    table[static_cast<std::size_t>(c)] = bits;
  }
  return table;
}

inline constexpr std::array<std::uint8_t, 256> kCharClasses = make_char_classes();

inline bool is_tchar(char c) { return kCharClasses[static_cast<unsigned char>(c)] & kTchar; }
inline bool is_field_value_byte(char c) {
  return kCharClasses[static_cast<unsigned char>(c)] & kFieldValue;
}
inline bool is_visible(char c) { return kCharClasses[static_cast<unsigned char>(c)] & kVisible; }
inline bool is_hex_digit(char c) { return kCharClasses[static_cast<unsigned char>(c)] & kHexDigit; }

inline unsigned hex_value(char c) {
  const unsigned u = static_cast<unsigned char>(c);
  return u <= '9' ? u - '0' : (u | 0x20u) - 'a' + 10;
}

}  // namespace orvane::http::detail
