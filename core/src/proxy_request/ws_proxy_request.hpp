// WsProxyRequest: the parsed body of POST "/wsproxy", naming the host a relay is to reach.
//
// WsProxyRequestReader reads the body as it arrives, chunk by chunk, and accepts exactly two
// shapes: an object with the string member "host" exactly once (other members skipped, whatever
// their well-formed value), or an array holding exactly one string. It keeps only the `host` text
// (at most kMaxHostLength bytes) and the nesting state of the value being skipped (one bit per
// level, at most kMaxNestingDepth levels), so its memory does not grow with the body, and its work
// is a constant amount per byte however the body is split: a byte may be looked at a few times,
// never a number of times that grows with the body or with how it is split.
// A refused body yields nullopt; the reason is not kept because nobody uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct WsProxyRequest {
  std::string host;  // decoded, valid UTF-8, at most kMaxHostLength bytes, may be empty
};

// The longest `host` accepted, in bytes of its decoded UTF-8 text (so "\u00e9" counts 2, as "é"
// does). A DNS name is at most 253 bytes and an address literal far shorter, so 255 would do for
// the ASCII form; 1024 also holds any such name written in Unicode (an internationalised label of
// at most 63 ASCII bytes in its "xn--" form is at most 59 characters, 236 bytes in UTF-8, and a
// whole name stays under 1,000 bytes). A longer host is refused like any invalid body.
inline constexpr std::size_t kMaxHostLength = 1024;

// The deepest nesting accepted, counting the outer object as level 1: {"a": [[1]]} is 3 levels
// deep. Pages may nest skipped values 1,000 levels deep; 65,536 is far above anything they send,
// and bounds the nesting state to 8 KiB, no more than the other fixed costs of a connection (an
// unbounded depth would let every connection of a hostile page hold one bit per body byte).
// A deeper body is refused like any invalid body.
inline constexpr std::size_t kMaxNestingDepth = 65'536;

// Reads the body of POST "/wsproxy" as it arrives, keeping only the host text and the nesting
// state. Feed the body's bytes in order, split anywhere, then call finish() once at its end.
//
// Memory: the host text (at most kMaxHostLength bytes) and, beyond the first 256 levels of a
// skipped value, one bit per level on the heap (at most kMaxNestingDepth / 8 bytes); both are given
// back as soon as the body is refused. Work: linear in the bytes fed, whatever the split; feeding
// allocates only to grow those two.
class WsProxyRequestReader {
 public:
  // Any split of the body, in order; an empty chunk is allowed. Once refused() is true the bytes
  // are no longer looked at, so the caller may discard the rest of the body unread.
  void feed(std::string_view chunk);

  // Whether the bytes fed so far already refuse the body, whatever follows. False does not mean
  // that the body will be accepted: it may still be cut short or go wrong later.
  bool refused() const { return state_ == State::refused; }

  // At the end of the body: the request, or nullopt when the body is refused. Call once; the
  // reader is then spent (refused() is true and later bytes are ignored).
  std::optional<WsProxyRequest> finish();

 private:
  // Where in the body the next byte falls. The states before decoded_text sit between tokens,
  // where whitespace is skipped before the next byte is looked at; the others are inside a token.
  enum class State : std::uint8_t {
    before_body,           // the first byte of the body's value: '{' or '['
    outer_name,            // a member name of the outer object must start here
    outer_colon,           // the ':' after it
    outer_value,           // the member's value: a string for "host", any value otherwise
    outer_after_member,    // ',' or '}'
    array_element,         // the one string of the array form
    array_end,             // ']'
    after_body,            // only whitespace may follow; the one state in which the body may end
    skip_value,            // a skipped value must start here
    skip_first_member,     // just after the '{' of a skipped object: '}' or a member name
    skip_first_element,    // just after the '[' of a skipped array: ']' or a value
    skip_name,             // a member name inside a skipped object must start here
    skip_colon,            // the ':' after it
    skip_after_element,    // ',' or the closer of the innermost open skipped container
    decoded_text,          // in a decoded string (an outer member name or the host)
    decoded_escape,        // after its '\'
    decoded_hex,           // among the four digits of a \u escape
    decoded_utf8,          // among the continuation bytes of a raw UTF-8 sequence
    low_surrogate_slash,   // after a high surrogate escape: the '\' of the low one
    low_surrogate_u,       // its 'u'
    skipped_text,          // in a skipped string
    skipped_escape,        // after its '\'
    skipped_hex,           // among the four digits of a \u escape
    literal,               // in true, false or null
    number_minus,          // after a leading '-'
    number_zero,           // after a leading '0'
    number_integer,        // in the integer part, which began with 1 to 9
    number_dot,            // after '.'
    number_fraction,       // in the digits of the fraction
    number_exponent_mark,  // after 'e' or 'E'
    number_exponent_sign,  // after its sign
    number_exponent,       // in the digits of the exponent
    refused,               // refused, or spent by finish(): bytes are ignored
  };
  static constexpr State kFirstInsideToken = State::decoded_text;

  // Which decoded string is being read, and so where its bytes go and what follows it.
  enum class Decoded : std::uint8_t { outer_name, host_in_object, host_in_array };

  // The kinds of the skipped containers open at once, one bit per level (set for an object). The
  // first 256 levels live inline; deeper ones spill into a vector that grows by one word per 64
  // levels.
  class ContainerKinds {
   public:
    std::size_t depth() const { return depth_; }
    void push(bool is_object);
    void pop() { --depth_; }
    bool top_is_object() const;
    void release();

   private:
    static constexpr std::size_t kInlineWords = 4;
    std::size_t depth_ = 0;
    std::uint64_t inline_[kInlineWords] = {};
    std::vector<std::uint64_t> spilled_;
  };

  using Byte = unsigned char;

  const Byte* step_between_tokens(const Byte* p, const Byte* end);
  const Byte* step_inside_token(const Byte* p, const Byte* end);
  const Byte* decoded_text(const Byte* p, const Byte* end);
  const Byte* skipped_text(const Byte* p, const Byte* end);
  void start_value_to_skip(Byte b);
  void end_skipped_value();
  void end_decoded_string();
  void end_unicode_escape();
  void emit(const Byte* bytes, std::size_t n);
  void emit_code_point(std::uint32_t cp);
  void refuse();

  State state_ = State::before_body;
  Decoded decoded_ = Decoded::outer_name;
  bool skipped_string_is_name_ = false;  // what follows the skipped string: ':' or the value's end
  bool have_host_ = false;
  // The outer member name read so far, compared with "host" as it is decoded: how many bytes of
  // "host" it matches, or kNotHost once it cannot be "host". No name is stored.
  std::uint8_t name_matched_ = 0;
  std::uint8_t utf8_left_ = 0;          // continuation bytes still due in kDecodedUtf8
  Byte utf8_low_ = 0, utf8_high_ = 0;   // the range of the next one
  std::uint8_t hex_left_ = 0;           // digits still due in kDecodedHex or kSkippedHex
  std::uint32_t unit_ = 0;              // the UTF-16 unit of the \u escape being read
  std::uint32_t high_surrogate_ = 0;    // a high surrogate awaiting its low one, or 0
  const char* literal_rest_ = nullptr;  // what is still due of true, false or null
  std::string host_;
  ContainerKinds kinds_;
};

// The whole body at once: WsProxyRequestReader fed `body` in one piece, then finished.
std::optional<WsProxyRequest> parse_ws_proxy_request(std::string_view body);

}  // namespace orvane
