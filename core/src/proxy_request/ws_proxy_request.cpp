// A narrow JSON reader for the body of POST "/wsproxy" that takes the body as it arrives.
//
// The reader is a state machine driven one byte at a time; what it must remember between two
// chunks is in its members (the state, a partly read escape or UTF-8 sequence, the literal being
// spelled, the kinds of the open skipped containers), never in bytes it keeps, so any split gives
// the same answer and no chunk is read again once feed() has returned. Within a chunk, the runs
// that need no decision (the plain text of a string, whitespace) are taken in tight loops. A byte
// may be looked at more than once (a run is scanned, then copied or compared when handed on; the
// byte that ends a run is classed again), but a fixed number of times: the work per byte is
// constant.
//
// Only the outer member names and the `host` string are decoded. Everything else is skipped with
// the least work that still proves it well-formed: strings in skipped values are scanned for their
// end and for valid escapes, but their text is never decoded, so invalid UTF-8 or an unpaired
// surrogate escape inside them is accepted (a general-purpose reader would refuse such a body).
// Skipping keeps the kind of each open container in a bit-stack, so nesting costs one bit per
// level and the first 256 levels need no heap at all.
//
// The unit tests and the fuzz target hold every answer against a whole-buffer reader kept in the
// test support (tests/support/ws_proxy_request_oracle.cpp), which must agree apart from the two
// limits (kMaxHostLength, kMaxNestingDepth).

#include "proxy_request/ws_proxy_request.hpp"

#include <utility>

#include "text/utf8.hpp"

namespace orvane {
namespace {

using Byte = unsigned char;

// How a byte inside a JSON string is handled.
enum ByteClass : std::uint8_t {
  kText,       // printable ASCII: copied as it stands
  kQuote,      // ends the string
  kBackslash,  // starts an escape
  kControl,    // U+0000 to U+001F must be escaped, never raw
  kNonAscii,   // a byte of a multi-byte UTF-8 sequence
};

constexpr auto kByteClasses = [] {
  struct Table {
    ByteClass of[256];
  } table{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20) {
      table.of[b] = kControl;
    } else if (b == '"') {
      table.of[b] = kQuote;
    } else if (b == '\\') {
      table.of[b] = kBackslash;
    } else if (b >= 0x80) {
      table.of[b] = kNonAscii;
    } else {
      table.of[b] = kText;
    }
  }
  return table;
}();

inline ByteClass class_of(Byte b) { return kByteClasses.of[b]; }

// Only these four bytes; a form feed, a vertical tab or a byte-order mark is not whitespace.
inline bool is_whitespace(Byte b) { return b == ' ' || b == '\n' || b == '\r' || b == '\t'; }

inline bool is_digit(Byte b) { return b >= '0' && b <= '9'; }

inline int hex_value(Byte b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// The byte a two-character escape stands for, or -1 if `b` names none ('u' included).
inline int simple_escape(Byte b) {
  switch (b) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

constexpr std::string_view kHostName = "host";
// name_matched_ once the name being read can no longer be "host".
constexpr std::uint8_t kNotHost = 0xFF;

}  // namespace

// ---- ContainerKinds ----------------------------------------------------------------------------

void WsProxyRequestReader::ContainerKinds::push(bool is_object) {
  const std::size_t word = depth_ / 64;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  if (word >= kInlineWords && word - kInlineWords == spilled_.size()) spilled_.push_back(0);
  std::uint64_t& w = word < kInlineWords ? inline_[word] : spilled_[word - kInlineWords];
  w = is_object ? (w | bit) : (w & ~bit);
  ++depth_;
}

bool WsProxyRequestReader::ContainerKinds::top_is_object() const {
  const std::size_t level = depth_ - 1;
  const std::size_t word = level / 64;
  const std::uint64_t w = word < kInlineWords ? inline_[word] : spilled_[word - kInlineWords];
  return (w >> (level % 64)) & 1;
}

void WsProxyRequestReader::ContainerKinds::release() {
  depth_ = 0;
  std::vector<std::uint64_t>().swap(spilled_);
}

// ---- The reader --------------------------------------------------------------------------------

void WsProxyRequestReader::feed(std::string_view chunk) {
  const Byte* p = reinterpret_cast<const Byte*>(chunk.data());
  const Byte* const end = p + chunk.size();
  while (p != end) {
    if (state_ < kFirstInsideToken) {
      while (is_whitespace(*p)) {
        if (++p == end) return;
      }
      p = step_between_tokens(p, end);
    } else if (state_ == State::refused) {
      return;
    } else {
      p = step_inside_token(p, end);
    }
  }
}

std::optional<WsProxyRequest> WsProxyRequestReader::finish() {
  const bool accepted = state_ == State::after_body;
  std::optional<WsProxyRequest> request;
  if (accepted) request = WsProxyRequest{std::move(host_)};
  refuse();  // spent
  return request;
}

void WsProxyRequestReader::refuse() {
  state_ = State::refused;
  std::string().swap(host_);
  kinds_.release();
}

// One byte that is not whitespace, between tokens; returns where reading goes on.
const WsProxyRequestReader::Byte* WsProxyRequestReader::step_between_tokens(const Byte* p,
                                                                            const Byte* end) {
  const Byte b = *p;
  switch (state_) {
    case State::before_body:
      if (b == '{') {
        state_ = State::outer_name;
      } else if (b == '[') {
        state_ = State::array_element;
      } else {
        refuse();  // a bare scalar, or a byte-order mark
      }
      return p + 1;

    case State::outer_name:
      if (b != '"') {  // also refuses "{}" and a trailing comma
        refuse();
        return p + 1;
      }
      decoded_ = Decoded::outer_name;
      name_matched_ = 0;
      state_ = State::decoded_text;
      return decoded_text(p + 1, end);

    case State::outer_colon:
      state_ = State::outer_value;
      if (b != ':') refuse();
      return p + 1;

    case State::outer_value:
      if (name_matched_ == kHostName.size()) {
        // A second "host" is refused even when it repeats the first value.
        if (have_host_ || b != '"') {
          refuse();
          return p + 1;
        }
        decoded_ = Decoded::host_in_object;
        state_ = State::decoded_text;
        return decoded_text(p + 1, end);
      }
      start_value_to_skip(b);
      return p + 1;

    case State::outer_after_member:
      if (b == ',') {
        state_ = State::outer_name;
      } else if (b == '}' && have_host_) {
        state_ = State::after_body;
      } else {
        refuse();
      }
      return p + 1;

    case State::array_element:
      if (b != '"') {  // also refuses "[]"
        refuse();
        return p + 1;
      }
      decoded_ = Decoded::host_in_array;
      state_ = State::decoded_text;
      return decoded_text(p + 1, end);

    case State::array_end:
      // A comma refuses, whether or not another element follows.
      state_ = State::after_body;
      if (b != ']') refuse();
      return p + 1;

    case State::after_body:
      refuse();
      return p + 1;

    case State::skip_value:
      start_value_to_skip(b);
      return p + 1;

    case State::skip_first_member:
      if (b == '}') {
        end_skipped_value();
        return p + 1;
      }
      kinds_.push(true);
      state_ = State::skip_name;
      return p;  // the byte starts the first member's name

    case State::skip_first_element:
      if (b == ']') {
        end_skipped_value();
        return p + 1;
      }
      kinds_.push(false);
      state_ = State::skip_value;
      return p;  // the byte starts the first element

    case State::skip_name:
      if (b != '"') {
        refuse();
        return p + 1;
      }
      skipped_string_is_name_ = true;
      state_ = State::skipped_text;
      return skipped_text(p + 1, end);

    case State::skip_colon:
      state_ = State::skip_value;
      if (b != ':') refuse();
      return p + 1;

    case State::skip_after_element: {
      const bool in_object = kinds_.top_is_object();
      if (b == ',') {
        state_ = in_object ? State::skip_name : State::skip_value;
      } else if (b == (in_object ? '}' : ']')) {
        kinds_.pop();
        end_skipped_value();
      } else {
        refuse();
      }
      return p + 1;
    }

    default:
      break;
  }
  refuse();  // unreachable: every state between tokens is handled above
  return p + 1;
}

// The first byte of a value to skip, already known not to be whitespace.
void WsProxyRequestReader::start_value_to_skip(Byte b) {
  switch (b) {
    case '{':
    case '[':
      // The container is one level below the innermost open one, and the outer object is level 1.
      if (kinds_.depth() + 2 > kMaxNestingDepth) {
        refuse();
      } else {
        state_ = b == '{' ? State::skip_first_member : State::skip_first_element;
      }
      return;
    case '"':
      skipped_string_is_name_ = false;
      state_ = State::skipped_text;
      return;
    case 't':
      literal_rest_ = "rue";
      state_ = State::literal;
      return;
    case 'f':
      literal_rest_ = "alse";
      state_ = State::literal;
      return;
    case 'n':
      literal_rest_ = "ull";
      state_ = State::literal;
      return;
    case '-':
      state_ = State::number_minus;
      return;
    case '0':
      state_ = State::number_zero;
      return;
    default:
      if (is_digit(b)) {
        state_ = State::number_integer;
        return;
      }
      refuse();
  }
}

// A skipped value has ended: back to the outer object, or on to what follows an element.
void WsProxyRequestReader::end_skipped_value() {
  state_ = kinds_.depth() == 0 ? State::outer_after_member : State::skip_after_element;
}

// The closing quote of a decoded string.
void WsProxyRequestReader::end_decoded_string() {
  switch (decoded_) {
    case Decoded::outer_name:
      state_ = State::outer_colon;
      break;
    case Decoded::host_in_object:
      have_host_ = true;
      state_ = State::outer_after_member;
      break;
    case Decoded::host_in_array:
      state_ = State::array_end;
      break;
  }
}

// Decoded bytes of the string being read: the host's are kept, a name's are compared.
void WsProxyRequestReader::emit(const Byte* bytes, std::size_t n) {
  if (decoded_ == Decoded::outer_name) {
    if (name_matched_ == kNotHost || n > kHostName.size() - name_matched_) {
      name_matched_ = kNotHost;
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (bytes[i] != static_cast<Byte>(kHostName[name_matched_ + i])) {
        name_matched_ = kNotHost;
        return;
      }
    }
    name_matched_ = static_cast<std::uint8_t>(name_matched_ + n);
    return;
  }
  if (n > kMaxHostLength - host_.size()) {
    refuse();
    return;
  }
  host_.append(reinterpret_cast<const char*>(bytes), n);
}

void WsProxyRequestReader::emit_code_point(std::uint32_t cp) {
  Byte utf8[4];
  std::size_t n;
  if (cp < 0x80) {
    utf8[0] = static_cast<Byte>(cp);
    n = 1;
  } else if (cp < 0x800) {
    utf8[0] = static_cast<Byte>(0xC0 | (cp >> 6));
    utf8[1] = static_cast<Byte>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    utf8[0] = static_cast<Byte>(0xE0 | (cp >> 12));
    utf8[1] = static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F));
    utf8[2] = static_cast<Byte>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    utf8[0] = static_cast<Byte>(0xF0 | (cp >> 18));
    utf8[1] = static_cast<Byte>(0x80 | ((cp >> 12) & 0x3F));
    utf8[2] = static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F));
    utf8[3] = static_cast<Byte>(0x80 | (cp & 0x3F));
    n = 4;
  }
  emit(utf8, n);
}

// The fourth hex digit of a \u escape in a decoded string has been read into unit_. Escaped
// surrogates must come in high-low pairs.
void WsProxyRequestReader::end_unicode_escape() {
  const std::uint32_t unit = unit_;
  if (high_surrogate_ != 0) {
    if (unit < 0xDC00 || unit > 0xDFFF) {
      refuse();
      return;
    }
    const std::uint32_t cp = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00);
    high_surrogate_ = 0;
    state_ = State::decoded_text;
    emit_code_point(cp);
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {  // a low surrogate with no high one before it
    refuse();
  } else if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_surrogate_ = unit;
    state_ = State::low_surrogate_slash;
  } else {
    state_ = State::decoded_text;
    emit_code_point(unit);
  }
}

// The plain text of a decoded string: the longest run that needs no translation is handed over in
// one piece, and raw UTF-8 is checked sequence by sequence, also when a chunk ends inside one.
const WsProxyRequestReader::Byte* WsProxyRequestReader::decoded_text(const Byte* p,
                                                                     const Byte* end) {
  const Byte* run = p;
  while (p != end) {
    const ByteClass c = class_of(*p);
    if (c == kText) {
      ++p;
      continue;
    }
    if (c != kNonAscii) break;
    const text::Utf8Lead lead = text::utf8_lead(*p);
    if (lead.continuations == 0) {
      refuse();
      return end;
    }
    if (static_cast<std::size_t>(end - p) <= lead.continuations) {
      // The chunk ends inside the sequence: hand over what is whole, finish it byte by byte.
      ++p;
      emit(run, static_cast<std::size_t>(p - run));
      if (state_ == State::refused) return end;
      utf8_left_ = lead.continuations;
      utf8_low_ = lead.low;
      utf8_high_ = lead.high;
      state_ = State::decoded_utf8;
      return p;
    }
    if (!text::utf8_continues(lead, p)) {
      refuse();
      return end;
    }
    p += 1 + lead.continuations;
  }
  if (p != run) {
    emit(run, static_cast<std::size_t>(p - run));
    if (state_ == State::refused) return end;
  }
  if (p == end) return p;
  switch (class_of(*p)) {
    case kQuote:
      end_decoded_string();
      break;
    case kBackslash:
      state_ = State::decoded_escape;
      break;
    default:  // a raw control character
      refuse();
      break;
  }
  return p + 1;
}

// The text of a skipped string: its end is found, its escapes checked, nothing decoded.
const WsProxyRequestReader::Byte* WsProxyRequestReader::skipped_text(const Byte* p,
                                                                     const Byte* end) {
  while (p != end) {
    const ByteClass c = class_of(*p);
    if (c == kText || c == kNonAscii) {
      ++p;
      continue;
    }
    if (c == kQuote) {
      if (skipped_string_is_name_) {
        state_ = State::skip_colon;
      } else {
        end_skipped_value();
      }
    } else if (c == kBackslash) {
      state_ = State::skipped_escape;
    } else {
      refuse();  // a raw control character
    }
    return p + 1;
  }
  return p;
}

// Reading inside a token, from `p` (which is before `end`); returns where reading goes on.
const WsProxyRequestReader::Byte* WsProxyRequestReader::step_inside_token(const Byte* p,
                                                                          const Byte* end) {
  const Byte b = *p;
  switch (state_) {
    case State::decoded_text:
      return decoded_text(p, end);

    case State::decoded_escape:
      if (b == 'u') {
        unit_ = 0;
        hex_left_ = 4;
        state_ = State::decoded_hex;
      } else if (const int simple = simple_escape(b); simple >= 0) {
        const Byte byte = static_cast<Byte>(simple);
        state_ = State::decoded_text;
        emit(&byte, 1);
      } else {
        refuse();
      }
      return p + 1;

    case State::decoded_hex: {
      const int v = hex_value(b);
      if (v < 0) {
        refuse();
        return p + 1;
      }
      unit_ = (unit_ << 4) | static_cast<std::uint32_t>(v);
      if (--hex_left_ == 0) end_unicode_escape();
      return p + 1;
    }

    case State::decoded_utf8:
      if (b < utf8_low_ || b > utf8_high_) {
        refuse();
        return p + 1;
      }
      utf8_low_ = text::kContinuationLow;
      utf8_high_ = text::kContinuationHigh;
      if (--utf8_left_ == 0) state_ = State::decoded_text;
      emit(p, 1);
      return p + 1;

    case State::low_surrogate_slash:
      state_ = State::low_surrogate_u;
      if (b != '\\') refuse();
      return p + 1;

    case State::low_surrogate_u:
      unit_ = 0;
      hex_left_ = 4;
      state_ = State::decoded_hex;
      if (b != 'u') refuse();
      return p + 1;

    case State::skipped_text:
      return skipped_text(p, end);

    case State::skipped_escape:
      if (b == 'u') {
        hex_left_ = 4;
        state_ = State::skipped_hex;
      } else if (simple_escape(b) >= 0) {
        state_ = State::skipped_text;
      } else {
        refuse();
      }
      return p + 1;

    case State::skipped_hex:
      if (hex_value(b) < 0) {
        refuse();
      } else if (--hex_left_ == 0) {
        state_ = State::skipped_text;
      }
      return p + 1;

    case State::literal:
      do {
        if (*p != static_cast<Byte>(*literal_rest_)) {
          refuse();
          return end;
        }
        ++p;
        if (*++literal_rest_ == '\0') {
          end_skipped_value();
          return p;
        }
      } while (p != end);
      return p;

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?  A number ends at the first byte that
    // cannot go on; that byte is then read as what follows the value, which is how "01" and "1x"
    // are refused.
    case State::number_minus:
      if (b == '0') {
        state_ = State::number_zero;
      } else if (is_digit(b)) {
        state_ = State::number_integer;
      } else {
        refuse();
      }
      return p + 1;

    case State::number_integer:
      while (is_digit(*p)) {
        if (++p == end) return p;
      }
      [[fallthrough]];
    case State::number_zero:
      if (*p == '.') {
        state_ = State::number_dot;
        return p + 1;
      }
      if (*p == 'e' || *p == 'E') {
        state_ = State::number_exponent_mark;
        return p + 1;
      }
      end_skipped_value();
      return p;

    case State::number_dot:
      state_ = State::number_fraction;
      if (!is_digit(b)) refuse();
      return p + 1;

    case State::number_fraction:
      while (is_digit(*p)) {
        if (++p == end) return p;
      }
      if (*p == 'e' || *p == 'E') {
        state_ = State::number_exponent_mark;
        return p + 1;
      }
      end_skipped_value();
      return p;

    case State::number_exponent_mark:
      if (b == '+' || b == '-') {
        state_ = State::number_exponent_sign;
      } else if (is_digit(b)) {
        state_ = State::number_exponent;
      } else {
        refuse();
      }
      return p + 1;

    case State::number_exponent_sign:
      state_ = State::number_exponent;
      if (!is_digit(b)) refuse();
      return p + 1;

    case State::number_exponent:
      while (is_digit(*p)) {
        if (++p == end) return p;
      }
      end_skipped_value();
      return p;

    default:
      break;
  }
  refuse();  // unreachable: every state inside a token is handled above
  return end;
}

std::optional<WsProxyRequest> parse_ws_proxy_request(std::string_view body) {
  WsProxyRequestReader reader;
  reader.feed(body);
  return reader.finish();
}

}  // namespace orvane
