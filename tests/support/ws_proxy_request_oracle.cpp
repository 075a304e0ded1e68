// The test oracle: a narrow, single-pass JSON reader of the whole body of POST "/wsproxy", a
// different program from WsProxyRequestReader (it walks a whole buffer with a cursor instead of
// being a state machine fed in chunks) that must give the same answers. It has no limit on the
// host's length or on the nesting depth; expected_host applies the reader's two limits.
//
// It decides every body, including those a general-purpose JSON reader judges differently by
// design (invalid UTF-8 or a lone surrogate escape in a skipped string, a NUL byte, a byte-order
// mark, a number out of double range), so the reader is compared with it on every input, not only
// on the well-behaved ones. Like the reader, it decodes only the outer member names and the `host`
// string, scans skipped strings for their end and their escapes without decoding them, and keeps
// the kinds of the open skipped containers in a bit-stack instead of recursing.

#include "ws_proxy_request_oracle.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orvane::oracle {
namespace {

using Byte = unsigned char;

// How a byte inside a JSON string is handled. Written out again here rather than shared with the
// reader, so that an edit to either table shows up as a disagreement; whether the table itself is
// right is the general-purpose reference's to check.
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

inline bool is_digit(Byte b) { return b >= '0' && b <= '9'; }

inline int hex_value(Byte b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

inline bool is_continuation(Byte b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at `p` (whose first byte is >= 0x80), or 0.
// Refuses overlong forms, UTF-16 surrogates written in UTF-8, code points above U+10FFFF and
// sequences cut short, following the table of well-formed byte sequences in the Unicode standard.
inline std::size_t utf8_sequence_length(const Byte* p, const Byte* end) {
  const Byte lead = p[0];
  const std::size_t available = static_cast<std::size_t>(end - p);
  if (lead < 0xC2) return 0;  // a stray continuation byte, or an overlong two-byte form
  if (lead < 0xE0) return available >= 2 && is_continuation(p[1]) ? 2 : 0;
  if (lead < 0xF0) {
    if (available < 3) return 0;
    const Byte low = lead == 0xE0 ? 0xA0 : 0x80;   // E0 80..9F would be overlong
    const Byte high = lead == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
    return p[1] >= low && p[1] <= high && is_continuation(p[2]) ? 3 : 0;
  }
  if (lead < 0xF5) {
    if (available < 4) return 0;
    const Byte low = lead == 0xF0 ? 0x90 : 0x80;   // F0 80..8F would be overlong
    const Byte high = lead == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would pass U+10FFFF
    return p[1] >= low && p[1] <= high && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

// Collects the decoded bytes of the `host` value.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  void append(const Byte* bytes, std::size_t n) {
    out_.append(reinterpret_cast<const char*>(bytes), n);
  }

 private:
  std::string& out_;
};

// Compares a member name with "host" as it is decoded, so that no name is ever stored.
class HostNameMatcher {
 public:
  void append(const Byte* bytes, std::size_t n) {
    if (matches_ && n <= kHost.size() - matched_ &&
        std::memcmp(bytes, kHost.data() + matched_, n) == 0) {
      matched_ += n;
    } else {
      matches_ = false;
    }
  }
  bool is_host() const { return matches_ && matched_ == kHost.size(); }

 private:
  static constexpr std::string_view kHost = "host";
  std::size_t matched_ = 0;
  bool matches_ = true;
};

// The kinds of the containers open while a value is skipped, one bit per level (set for an
// object). The first levels fit inline; deeper ones spill into a vector that grows by one word per
// 64 levels, so a body nested a million levels deep needs about 125 KB, a fraction of the body.
class ContainerKinds {
 public:
  bool empty() const { return depth_ == 0; }
  std::size_t depth() const { return depth_; }

  void push(bool is_object) {
    const std::size_t word = depth_ / 64;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    if (word >= kInlineWords && word - kInlineWords == spilled_.size()) spilled_.push_back(0);
    std::uint64_t& w = word_at(word);
    w = is_object ? (w | bit) : (w & ~bit);
    ++depth_;
  }

  void pop() { --depth_; }

  bool top_is_object() const {
    const std::size_t level = depth_ - 1;
    const std::size_t word = level / 64;
    const std::uint64_t w = word < kInlineWords ? inline_[word] : spilled_[word - kInlineWords];
    return (w >> (level % 64)) & 1;
  }

 private:
  static constexpr std::size_t kInlineWords = 4;

  std::uint64_t& word_at(std::size_t word) {
    return word < kInlineWords ? inline_[word] : spilled_[word - kInlineWords];
  }

  std::size_t depth_ = 0;
  std::uint64_t inline_[kInlineWords] = {};
  std::vector<std::uint64_t> spilled_;
};

class WholeBodyReader {
 public:
  explicit WholeBodyReader(std::string_view body)
      : p_(reinterpret_cast<const Byte*>(body.data())), end_(p_ + body.size()) {}

  // The most containers open at once inside a skipped value, empty ones included.
  std::size_t deepest_skipped() const { return deepest_skipped_; }

  std::optional<WsProxyRequest> read() {
    WsProxyRequest request;
    skip_whitespace();
    if (p_ == end_) return std::nullopt;
    bool ok = false;
    if (*p_ == '{') {
      ok = read_object(request.host);
    } else if (*p_ == '[') {
      ok = read_array(request.host);
    }
    if (!ok) return std::nullopt;
    skip_whitespace();
    if (p_ != end_) return std::nullopt;
    return request;
  }

 private:
  // Only these four bytes; a form feed, a vertical tab or a byte-order mark is not whitespace.
  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool consume(Byte expected) {
    if (p_ == end_ || *p_ != expected) return false;
    ++p_;
    return true;
  }

  bool at(Byte expected) const { return p_ != end_ && *p_ == expected; }

  bool read_object(std::string& host) {
    ++p_;  // '{'
    bool have_host = false;
    for (;;) {
      skip_whitespace();
      if (!at('"')) return false;  // also refuses "{}" and a trailing comma
      HostNameMatcher name;
      if (!decode_string(name)) return false;
      skip_whitespace();
      if (!consume(':')) return false;
      skip_whitespace();
      if (name.is_host()) {
        // A second "host" is refused even when it repeats the first value.
        if (have_host || !at('"') || !decode_string(TextSink(host))) return false;
        have_host = true;
      } else if (!skip_value()) {
        return false;
      }
      skip_whitespace();
      if (consume(',')) continue;
      if (!consume('}')) return false;
      return have_host;
    }
  }

  bool read_array(std::string& host) {
    ++p_;  // '['
    skip_whitespace();
    if (!at('"') || !decode_string(TextSink(host))) return false;
    skip_whitespace();
    return consume(']');
  }

  // Decodes the string that starts at the opening quote under p_ into `sink`. The result is valid
  // UTF-8 or the string is refused: raw bytes are checked sequence by sequence and escaped
  // surrogates must come in high-low pairs.
  template <typename Sink>
  bool decode_string(Sink&& sink) {
    ++p_;  // '"'
    for (;;) {
      // Hand over the longest run that needs no translation in one piece.
      const Byte* run = p_;
      while (p_ != end_) {
        const ByteClass c = class_of(*p_);
        if (c == kText) {
          ++p_;
        } else if (c == kNonAscii) {
          const std::size_t n = utf8_sequence_length(p_, end_);
          if (n == 0) return false;
          p_ += n;
        } else {
          break;
        }
      }
      if (p_ != run) sink.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      switch (class_of(*p_)) {
        case kQuote:
          ++p_;
          return true;
        case kBackslash:
          if (!decode_escape(sink)) return false;
          break;
        default:  // a raw control character
          return false;
      }
    }
  }

  template <typename Sink>
  bool decode_escape(Sink& sink) {
    ++p_;  // '\\'
    if (p_ == end_) return false;
    Byte simple;
    switch (*p_++) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        return decode_unicode_escape(sink);
      default:
        return false;
    }
    sink.append(&simple, 1);
    return true;
  }

  // Reads the four hex digits of a \u escape (p_ just past the 'u').
  bool read_hex4(std::uint32_t& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(p_[i]);
      if (v < 0) return false;
      unit = (unit << 4) | static_cast<std::uint32_t>(v);
    }
    p_ += 4;
    return true;
  }

  template <typename Sink>
  bool decode_unicode_escape(Sink& sink) {
    std::uint32_t cp;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate with no high one before it
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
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
    sink.append(utf8, n);
    return true;
  }

  // Finds the end of the string that starts at the opening quote under p_. The escapes must be
  // well-formed and no control character may stand raw, but the text is not decoded, so neither
  // UTF-8 nor the pairing of surrogate escapes is checked.
  bool skip_string() {
    ++p_;  // '"'
    for (;;) {
      while (p_ != end_ && (class_of(*p_) == kText || class_of(*p_) == kNonAscii)) ++p_;
      if (p_ == end_) return false;
      const Byte b = *p_++;
      if (b == '"') return true;
      if (b != '\\' || p_ == end_) return false;  // a raw control character, or input cut short
      switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          std::uint32_t unit;
          if (!read_hex4(unit)) return false;
          break;
        }
        default:
          return false;
      }
    }
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?  Whatever follows is judged by the
  // caller, which is how "01" and "1x" are refused.
  bool skip_number() {
    consume('-');
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (consume('.') && !skip_digits()) return false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!skip_digits()) return false;
    }
    return true;
  }

  // One or more digits.
  bool skip_digits() {
    const Byte* start = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return p_ != start;
  }

  bool skip_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool skip_scalar() {
    switch (*p_) {
      case '"':
        return skip_string();
      case 't':
        return skip_literal("true");
      case 'f':
        return skip_literal("false");
      case 'n':
        return skip_literal("null");
      default:
        return skip_number();
    }
  }

  // A member name inside a skipped object and its colon; p_ is left at the value.
  bool skip_member_name() {
    skip_whitespace();
    if (!at('"') || !skip_string()) return false;
    skip_whitespace();
    return consume(':');
  }

  // Skips one well-formed value starting at p_, without recursion.
  bool skip_value() {
    for (;;) {
      // p_ is where a value must start.
      skip_whitespace();
      if (p_ == end_) return false;
      const Byte open = *p_;
      if (open == '{' || open == '[') {
        if (kinds_.depth() + 1 > deepest_skipped_) deepest_skipped_ = kinds_.depth() + 1;
        ++p_;
        skip_whitespace();
        const Byte close = open == '{' ? '}' : ']';
        if (!consume(close)) {
          kinds_.push(open == '{');
          if (open == '{' && !skip_member_name()) return false;
          continue;
        }
      } else if (!skip_scalar()) {
        return false;
      }
      // A value has ended: close the containers it completes, then move on to the next element.
      for (;;) {
        if (kinds_.empty()) return true;
        skip_whitespace();
        const bool in_object = kinds_.top_is_object();
        if (consume(',')) {
          if (in_object && !skip_member_name()) return false;
          break;
        }
        if (!consume(in_object ? '}' : ']')) return false;
        kinds_.pop();
      }
    }
  }

  const Byte* p_;
  const Byte* const end_;
  ContainerKinds kinds_;
  std::size_t deepest_skipped_ = 0;
};

}  // namespace

WholeBodyAnswer read_whole_body(std::string_view body) {
  WholeBodyReader reader(body);
  std::optional<WsProxyRequest> request = reader.read();
  WholeBodyAnswer answer;
  if (request) {
    answer.host = std::move(request->host);
    answer.depth = 1 + reader.deepest_skipped();
  }
  return answer;
}

std::optional<std::string> expected_host(std::string_view body) {
  WholeBodyAnswer answer = read_whole_body(body);
  if (!answer.host || answer.host->size() > kMaxHostLength || answer.depth > kMaxNestingDepth) {
    return std::nullopt;
  }
  return std::move(answer.host);
}

}  // namespace orvane::oracle
