// Well-formed UTF-8: the one rule that both the body reader (for the host it decodes) and the
// console (for the text a peer chose) apply to bytes.
//
// The rule is the table of well-formed byte sequences in the Unicode standard: no overlong forms,
// no UTF-16 surrogates written in UTF-8, nothing above U+10FFFF. utf8_lead gives what a lead byte
// asks of the bytes after it, so that a reader which meets a sequence cut by the end of a chunk can
// finish it byte by byte; utf8_sequence_length applies it to bytes at hand. Header-only, since the
// body reader calls it once per non-ASCII character of a host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::text {

// The range of every continuation byte after the first.
inline constexpr unsigned char kContinuationLow = 0x80;
inline constexpr unsigned char kContinuationHigh = 0xBF;

// What a UTF-8 lead byte asks of the bytes after it: how many continuation bytes, and the range of
// the first one (the others are kContinuationLow..kContinuationHigh). `continuations` is 0 for a
// byte that cannot lead: ASCII, a continuation byte, or a lead of a form that is never well-formed.
struct Utf8Lead {
  std::uint8_t continuations;
  unsigned char low, high;
};

constexpr Utf8Lead utf8_lead(unsigned char lead) {
  if (lead < 0xC2) return {0, 0, 0};  // ASCII, a stray continuation byte, or an overlong form
  if (lead < 0xE0) return {1, kContinuationLow, kContinuationHigh};
  if (lead < 0xF0) {
    return {2, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),  // E0 80..9F: overlong
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};    // ED A0..BF: surrogate
  }
  if (lead < 0xF5) {
    return {3, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),  // F0 80..8F: overlong
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};    // F4 90..: past U+10FFFF
  }
  return {0, 0, 0};
}

constexpr bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether the `lead.continuations` bytes after the lead byte at `p` complete its sequence. The lead
// must start a multi-byte sequence (one to three continuations), and `p` must hold the lead and all
// of its continuation bytes.
// Written out per length: the body reader checks every raw character of a host with it, and the
// compiler keeps a loop here as a loop.
constexpr bool utf8_continues(Utf8Lead lead, const unsigned char* p) {
  switch (lead.continuations) {
    case 3:
      if (!is_utf8_continuation(p[3])) return false;
      [[fallthrough]];
    case 2:
      if (!is_utf8_continuation(p[2])) return false;
      [[fallthrough]];
    default:
      return p[1] >= lead.low && p[1] <= lead.high;
  }
}

// Length of the well-formed multi-byte sequence at the start of [p, end), which must not be
// empty; 0 when the bytes there start none, also when `end` cuts the sequence short. ASCII bytes
// are not multi-byte sequences and give 0.
constexpr std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const Utf8Lead lead = utf8_lead(p[0]);
  if (lead.continuations == 0 || static_cast<std::size_t>(end - p) <= lead.continuations) return 0;
  return utf8_continues(lead, p) ? std::size_t{1} + lead.continuations : 0;
}

}  // namespace orvane::text
