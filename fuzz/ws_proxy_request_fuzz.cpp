// Fuzzes the reader of the POST "/wsproxy" body.
//
// The input is the body. Beyond memory errors it checks:
// - that the body read in pieces gives the answer of the body read whole: once in a split derived
//   from the input (chunks of 0 to 64 bytes, each copied into a buffer of exactly its size, so
//   AddressSanitizer reports a read past a chunk), and once one byte at a time; and that an
//   accepted body is never reported refused() before its end;
// - that the answer is the oracle's (tests/unit/ws_proxy_request_oracle.cpp: the whole-buffer
//   reader the incremental one replaced, with the host and nesting limits applied), on every input;
// - that an accepted `host` is valid UTF-8 and no longer than kMaxHostLength;
// - that on every input where the two readers are meant to agree, the answer matches a strict
//   general-purpose JSON reader (nlohmann-json, header-only) combined with the shape rules. They
//   are meant to agree unless the input holds something the reference treats differently by
//   design: invalid UTF-8 or an unpaired surrogate escape (it checks every string, we only decoded
//   ones), a byte-order mark (it skips one), a NUL byte (it stops there), a number beyond double
//   range (it refuses one), or a host longer than our limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_request/ws_proxy_request.hpp"
#include "ws_proxy_request_oracle.hpp"

namespace {

// Decodes code point by code point; refuses overlongs, surrogates, values above U+10FFFF and
// sequences cut short.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t cp;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

long escape_unit_at(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = text[k];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + v;
  }
  return unit;
}

// Escapes are read left to right as a string reader would, so "\\uD800" holds none.
bool has_unpaired_surrogate_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const long unit = escape_unit_at(text, i);
    if (unit < 0) {
      ++i;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escape_unit_at(text, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      i += 6;
    }
    i += 5;
  }
  return false;
}

// Conservative: a run of 200 digits or an exponent of three digits might leave double range.
bool may_hold_out_of_range_number(std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 200) return true;
    if (c == 'e' || c == 'E') {
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
      std::size_t digits = 0;
      while (j + digits < text.size() && text[j + digits] >= '0' && text[j + digits] <= '9') {
        ++digits;
      }
      if (digits >= 3) return true;
    }
  }
  return false;
}

bool readers_should_agree(std::string_view text) {
  return text.find('\0') == std::string_view::npos && !text.starts_with("\xEF\xBB\xBF") &&
         is_valid_utf8(text) && !has_unpaired_surrogate_escape(text) &&
         !may_hold_out_of_range_number(text);
}

std::optional<std::string> reference_host(std::string_view text) {
  using nlohmann::json;
  int outer_host_names = 0;
  const json::parser_callback_t count_host_names = [&](int depth, json::parse_event_t event,
                                                       json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed == "host") ++outer_host_names;
    return true;
  };
  const json document = json::parse(text, count_host_names, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  if (document.is_object()) {
    // Repeated names collapse into one in the reference, hence the count.
    const auto host = document.find("host");
    if (outer_host_names != 1 || host == document.end() || !host->is_string()) return std::nullopt;
    return host->get<std::string>();
  }
  if (document.is_array() && document.size() == 1 && document[0].is_string()) {
    return document[0].get<std::string>();
  }
  return std::nullopt;
}

// Split points derived from the input itself: a hash of the body seeds a small generator, so every
// input has its own split and the same input always has the same one.
class SplitFromInput {
 public:
  explicit SplitFromInput(std::string_view body) {
    std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
    for (const char c : body) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    state_ = h | 1;
  }
  std::size_t next_length() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const std::uint64_t r = state_ * 0x2545F4914F6CDD1Du;
    // Mostly short chunks, a few empty ones, now and then a long one.
    switch (r % 8) {
      case 0:
        return 0;
      case 1:
      case 2:
        return 1;
      case 3:
        return 1 + (r >> 8) % 64;
      default:
        return 1 + (r >> 8) % 6;
    }
  }

 private:
  std::uint64_t state_;
};

std::optional<std::string> host_of(const std::optional<orvane::WsProxyRequest>& request) {
  if (!request) return std::nullopt;
  return request->host;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ws_proxy_request_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<orvane::WsProxyRequest> parsed = orvane::parse_ws_proxy_request(body);
  const std::optional<std::string> whole = host_of(parsed);
  if (parsed && !is_valid_utf8(parsed->host)) fail("accepted a host that is not valid UTF-8");
  if (parsed && parsed->host.size() > orvane::kMaxHostLength) fail("accepted a host too long");
  if (whole != orvane::oracle::expected_host(body)) fail("answer differs from the oracle's");

  {
    SplitFromInput split(body);
    orvane::WsProxyRequestReader reader;
    std::string_view rest = body;
    while (!rest.empty()) {
      const std::size_t n = std::min(rest.size(), split.next_length());
      const std::unique_ptr<char[]> chunk(new char[n]);
      std::memcpy(chunk.get(), rest.data(), n);
      reader.feed(std::string_view(chunk.get(), n));
      rest.remove_prefix(n);
      if (whole && reader.refused()) fail("refused part of a body that is accepted whole");
    }
    if (host_of(reader.finish()) != whole) fail("answer in a split differs from the whole body's");
  }
  {
    orvane::WsProxyRequestReader reader;
    for (const char c : body) {
      const char byte[1] = {c};
      reader.feed(std::string_view(byte, 1));
    }
    if (host_of(reader.finish()) != whole)
      fail("answer byte by byte differs from the whole body's");
  }

  if (readers_should_agree(body)) {
    std::optional<std::string> expected = reference_host(body);
    // The reference has neither of our two limits.
    if (expected && (expected->size() > orvane::kMaxHostLength ||
                     orvane::oracle::read_whole_body(body).depth > orvane::kMaxNestingDepth)) {
      expected.reset();
    }
    if (expected.has_value() != parsed.has_value()) {
      fail(expected ? "refused a body the reference accepts"
                    : "accepted a body the reference refuses");
    }
    if (expected && *expected != parsed->host) fail("host differs from the reference");
  }
  return 0;
}
