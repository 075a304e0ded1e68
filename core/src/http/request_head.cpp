// The strict request-head parser. See request_head.hpp for the contract.
//
// How errors are decided. The parser reads the buffer once, left to right, and every verdict is
// taken at one definite byte from the bytes before it (an "online" scan): a bad byte in the
// method at that byte, a target that reaches 65,535 bytes at its 65,535th byte, a 101st field at
// the first byte of its line, a field-name at its 65,536th byte, the meaning of a field
// (content-length, transfer-encoding in HTTP/1.0) at the end of its line, a transfer-encoding
// whose last coding is not "chunked" at the end of the head, and "too large" at the 417,792nd
// buffered byte. The first verdict in byte order wins. Hence:
//   - an error is reported as soon as the bytes seen make it certain, also for an incomplete
//     head, and
//   - once some prefix of a byte stream gives an error, every longer prefix gives the same error
//     (and once it gives complete, the same head_length): re-parsing a growing buffer never
//     changes its mind. The tests and the fuzz target check this property.
// Two verdicts are deliberately taken later than the earliest possible moment because taking
// them earlier would need look-ahead rules of their own: the form of a request target (origin,
// absolute, authority, asterisk) is judged when the space after it arrives, and a limit is never
// reported before the byte that actually crosses it.
#include "http/request_head.hpp"

#include <cstring>

#include "http/char_class.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvane::http {
namespace {

using detail::is_tchar;
using detail::is_visible;

constexpr char kHttp2Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kHttp2PrefaceLength = sizeof(kHttp2Preface) - 1;  // 24

ParseResult make_error(HeadError error) { return {ParseStatus::error, error, 0}; }

// head_error_info finds a kind's row by its value.
constexpr bool head_errors_in_enum_order() {
  for (std::size_t i = 0; i < std::size(kHeadErrors); ++i) {
    if (kHeadErrors[i].kind != static_cast<HeadError>(i + 1)) return false;
  }
  return true;
}
static_assert(head_errors_in_enum_order());

// Names every kind, so that -Wswitch flags a kind added to the enum without a case here; the
// assertion below then holds only when the table's last row is the last kind, so that every kind
// but `none` has its row and gets its answer and its line.
constexpr bool is_last_kind(HeadError kind) {
  switch (kind) {
    case HeadError::none:
    case HeadError::invalid_method:
    case HeadError::invalid_uri:
    case HeadError::invalid_version:
    case HeadError::http2_preface:
    case HeadError::invalid_header:
    case HeadError::invalid_content_length:
    case HeadError::unexpected_transfer_encoding:
    case HeadError::invalid_transfer_encoding:
    case HeadError::uri_too_long:
      return false;
    case HeadError::head_too_large:
      return true;
  }
  return false;
}
static_assert(is_last_kind(kHeadErrors[std::size(kHeadErrors) - 1].kind));

// Case-insensitive comparison of `s` (field-name or field-value bytes) with a lower-case literal
// made of letters, digits and '-'. OR-ing 0x20 maps exactly the upper-case letters onto the
// lower-case ones among such bytes: no other tchar, VCHAR, SP, HTAB or obs-text byte lands on a
// letter, a digit or '-' (0x0D would land on '-', but CR never reaches here).
inline bool equals_lower(const char* s, const char* lower, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, s + i, 8);
    std::memcpy(&b, lower + i, 8);
    if ((a | 0x2020202020202020ULL) != b) return false;
  }
  for (; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) | 0x20u) != static_cast<unsigned char>(lower[i])) {
      return false;
    }
  }
  return true;
}

template <std::size_t N>
inline bool equals_lower(std::string_view s, const char (&lower)[N]) {
  return s.size() == N - 1 && equals_lower(s.data(), lower, N - 1);
}

inline bool is_ows(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// True when one of the comma-separated elements of `value`, trimmed, equals `lower`.
template <std::size_t N>
bool has_token(std::string_view value, const char (&lower)[N]) {
  for (;;) {
    const std::size_t comma = value.find(',');
    if (equals_lower(trim_ows(value.substr(0, comma)), lower)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The last coding of a transfer-encoding field decides; an empty last element ("chunked,")
// is not "chunked".
bool last_coding_is_chunked(std::string_view value) {
  const std::size_t comma = value.rfind(',');
  if (comma != std::string_view::npos) value.remove_prefix(comma + 1);
  return equals_lower(trim_ows(value), "chunked");
}

enum class ContentLength { ok, invalid, too_large };

ContentLength parse_content_length(std::string_view value, std::uint64_t& out) {
  if (value.empty()) return ContentLength::invalid;
  std::uint64_t n = 0;
  for (char c : value) {
    const unsigned digit = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (digit > 9) return ContentLength::invalid;
    // Leading zeros are harmless; only a value that does not fit in 64 bits is invalid.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, digit, &n)) {
      return ContentLength::invalid;
    }
  }
  out = n;
  return n > kMaxContentLength ? ContentLength::too_large : ContentLength::ok;
}

inline bool is_alpha(char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }
inline bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10u; }

// unreserved / sub-delims / '%' (pct-encoding is not checked further, as in the origin form).
inline bool is_reg_name_char(char c) {
  return is_alpha(c) || is_digit(c) ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The request target, already known to be 1..65,534 visible ASCII bytes, must have one of the
// four forms of RFC 9112 section 3.2. Within the origin and absolute forms every visible byte
// is accepted: browsers send unescaped '|', '^', '{', '}' in queries, and the router only needs
// the path.
bool valid_target_form(std::string_view t) {
  if (t[0] == '/') return true;                   // origin-form
  if (t.size() == 1 && t[0] == '*') return true;  // asterisk-form
  std::size_t i = 0;
  if (is_alpha(t[0])) {  // absolute-form: scheme ":" ...
    i = 1;
    while (i < t.size() &&
           (is_alpha(t[i]) || is_digit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.')) {
      ++i;
    }
    if (i < t.size() && t[i] == ':') return true;
  }
  // authority-form: uri-host ":" port; a host that looks like a scheme ("localhost:8080") was
  // accepted above.
  i = 0;
  if (t[0] == '[') {
    const std::size_t close = t.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (i = 1; i < close; ++i) {
      if (!is_reg_name_char(t[i]) && t[i] != ':') return false;
    }
    i = close + 1;
  } else {
    while (i < t.size() && is_reg_name_char(t[i])) ++i;
    if (i == 0) return false;
  }
  if (i >= t.size() || t[i] != ':') return false;
  for (++i; i < t.size(); ++i) {
    if (!is_digit(t[i])) return false;
  }
  return true;
}

// Returns the first byte in [p, end) that is not a field-value byte (VCHAR, SP, HTAB,
// obs-text), or end. Values are the bulk of a head, so they are scanned 16 bytes at a time.
inline const char* scan_field_value(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i tab = _mm_set1_epi8('\t');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte is a control (0x00-0x1F) when min(byte, 0x1F) == byte, unsigned; HTAB is the one
    // control allowed in a value.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
    const __m128i stop =
        _mm_andnot_si128(_mm_cmpeq_epi8(v, tab), _mm_or_si128(control, _mm_cmpeq_epi8(v, del)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && detail::is_field_value_byte(*p)) ++p;
  return p;
}

// Framing facts gathered field by field, in arrival order.
struct FieldRules {
  bool content_length_seen = false;
  bool content_length_dropped = false;  // came after a transfer-encoding field
  bool transfer_encoding_seen = false;
  bool chunked = false;
};

}  // namespace

ParseResult parse_request_head(const char* data, std::size_t size, RequestHead& head,
                               std::size_t max_buffered) {
  // Nothing beyond the first max_buffered bytes is looked at: a head that has not ended by then is
  // too large however the bytes arrived, so the verdict cannot depend on read sizes.
  const char* const end = data + (size < max_buffered ? size : max_buffered);
  const auto need_more = [size, max_buffered]() -> ParseResult {
    if (size >= max_buffered) return make_error(HeadError::head_too_large);
    return {ParseStatus::incomplete, HeadError::none, 0};
  };

  // A proper prefix of the HTTP/2 preface waits for the rest, so that the connection can tell
  // the preface (close silently) from a bad HTTP/1 version (400).
  if (size != 0 && data[0] == 'P') {
    const std::size_t n = size < kHttp2PrefaceLength ? size : kHttp2PrefaceLength;
    if (std::memcmp(data, kHttp2Preface, n) == 0) {
      if (n == kHttp2PrefaceLength) return make_error(HeadError::http2_preface);
      return {ParseStatus::incomplete, HeadError::none, 0};
    }
  }

  const char* p = data;

  // Empty lines before the request line.
  for (;;) {
    if (p == end) return need_more();
    if (*p == '\n') {
      ++p;
    } else if (*p == '\r') {
      if (p + 1 == end) return need_more();
      if (p[1] != '\n') return make_error(HeadError::invalid_method);
      p += 2;
    } else {
      break;
    }
  }

  // method SP
  const char* const method_begin = p;
  while (p != end && is_tchar(*p)) ++p;
  if (p == end) return need_more();
  if (*p != ' ' || p == method_begin) return make_error(HeadError::invalid_method);
  head.method = std::string_view(method_begin, static_cast<std::size_t>(p - method_begin));
  ++p;

  // request-target SP
  const char* const target_begin = p;
  while (p != end && is_visible(*p)) ++p;
  {
    const std::size_t length = static_cast<std::size_t>(p - target_begin);
    if (length > kMaxTargetLength) return make_error(HeadError::uri_too_long);
    if (p == end) return need_more();
    if (*p != ' ' || length == 0) return make_error(HeadError::invalid_uri);
    head.target = std::string_view(target_begin, length);
    if (!valid_target_form(head.target)) return make_error(HeadError::invalid_uri);
  }
  ++p;

  // HTTP-version, then CRLF or LF
  {
    static constexpr char kVersion[] = "HTTP/1.";
    // A second space still belongs to the target's separator: "not followed by exactly one
    // space" is an invalid URI, not a bad version.
    if (p != end && *p == ' ') return make_error(HeadError::invalid_uri);
    for (std::size_t i = 0; i < 7; ++i, ++p) {
      if (p == end) return need_more();
      if (*p != kVersion[i]) return make_error(HeadError::invalid_version);
    }
    if (p == end) return need_more();
    if (*p != '0' && *p != '1') return make_error(HeadError::invalid_version);
    head.minor_version = *p - '0';
    ++p;
    if (p == end) return need_more();
    if (*p == '\r') {
      ++p;
      if (p == end) return need_more();
      if (*p != '\n') return make_error(HeadError::invalid_version);
    } else if (*p != '\n') {
      return make_error(HeadError::invalid_version);
    }
    ++p;
  }

  head.field_count = 0;
  head.keep_alive = head.minor_version == 1;
  head.expect_continue = false;
  head.content_length = 0;
  head.framing_conflict = false;
  FieldRules rules;
  std::size_t fields_on_wire = 0;  // dropped content-length fields count toward the limit too

  for (;;) {
    if (p == end) return need_more();
    if (*p == '\n') {
      ++p;
      break;
    }
    if (*p == '\r') {
      if (p + 1 == end) return need_more();
      if (p[1] != '\n') return make_error(HeadError::invalid_header);
      p += 2;
      break;
    }

    // field-name ":" (no whitespace before the colon; obs-fold is not a field name)
    const char* const name_begin = p;
    if (!is_tchar(*p)) return make_error(HeadError::invalid_header);
    if (fields_on_wire == kMaxHeaderFields) return make_error(HeadError::head_too_large);
    ++fields_on_wire;
    ++p;
    while (p != end && is_tchar(*p)) ++p;
    const std::size_t name_length = static_cast<std::size_t>(p - name_begin);
    if (name_length > kMaxFieldNameLength) return make_error(HeadError::head_too_large);
    if (p == end) return need_more();
    if (*p != ':') return make_error(HeadError::invalid_header);
    ++p;

    // OWS field-value OWS, then CRLF or LF
    while (p != end && is_ows(*p)) ++p;
    const char* const value_begin = p;
    p = scan_field_value(p, end);
    if (p == end) return need_more();
    const char* value_end = p;
    if (*p == '\r') {
      if (p + 1 == end) return need_more();
      if (p[1] != '\n') return make_error(HeadError::invalid_header);
      p += 2;
    } else if (*p == '\n') {
      ++p;
    } else {
      return make_error(HeadError::invalid_header);
    }
    while (value_end != value_begin && is_ows(value_end[-1])) --value_end;

    const std::string_view name(name_begin, name_length);
    const std::string_view value(value_begin, static_cast<std::size_t>(value_end - value_begin));

    // Only four names mean anything here; their lengths differ, so one switch finds them.
    switch (name_length) {
      case 6:
        if (equals_lower(name, "expect"))
          head.expect_continue = equals_lower(value, "100-continue");
        break;
      case 10:
        if (equals_lower(name, "connection")) {
          head.keep_alive =
              head.keep_alive ? !has_token(value, "close") : has_token(value, "keep-alive");
        }
        break;
      case 14:
        if (equals_lower(name, "content-length")) {
          if (rules.transfer_encoding_seen) {  // ignored and dropped
            rules.content_length_dropped = true;
            continue;
          }
          std::uint64_t length = 0;
          const ContentLength parsed = parse_content_length(value, length);
          if (parsed == ContentLength::invalid) {
            return make_error(HeadError::invalid_content_length);
          }
          if (rules.content_length_seen) {
            if (length != head.content_length) {
              return make_error(HeadError::invalid_content_length);
            }
            continue;  // same value again: dropped
          }
          if (parsed == ContentLength::too_large) return make_error(HeadError::head_too_large);
          rules.content_length_seen = true;
          head.content_length = length;
        }
        break;
      case 17:
        if (equals_lower(name, "transfer-encoding")) {
          if (head.minor_version == 0) {
            return make_error(HeadError::unexpected_transfer_encoding);
          }
          rules.transfer_encoding_seen = true;
          rules.chunked = last_coding_is_chunked(value);
        }
        break;
      default:
        break;
    }
    head.fields[head.field_count++] = HeaderField{name, value};
  }

  if (rules.transfer_encoding_seen) {
    if (!rules.chunked) return make_error(HeadError::invalid_transfer_encoding);
    head.framing = BodyFraming::chunked;
    head.content_length = 0;
    head.framing_conflict = rules.content_length_seen || rules.content_length_dropped;
  } else if (rules.content_length_seen) {
    head.framing = BodyFraming::content_length;
  } else {
    head.framing = BodyFraming::none;
  }
  return {ParseStatus::complete, HeadError::none, static_cast<std::size_t>(p - data)};
}

}  // namespace orvane::http
