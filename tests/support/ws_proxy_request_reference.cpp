#include "ws_proxy_request_reference.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "proxy_request/ws_proxy_request.hpp"
#include "ws_proxy_request_oracle.hpp"

namespace orvane::test {
namespace {

// The UTF-16 unit of the \u escape at `i`, or -1 when none starts there.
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

// Whether the text holds a \u escape of a surrogate that is not part of a high-low pair. Escapes
// are read left to right as a string reader would, so "\\uD800" holds none.
bool has_unpaired_surrogate_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const long unit = escape_unit_at(text, i);
    if (unit < 0) {
      ++i;  // a two-character escape, or a malformed one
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

}  // namespace

// Refuses overlongs, surrogates, values above U+10FFFF and sequences cut short.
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

bool readers_should_agree(std::string_view body) {
  return body.find('\0') == std::string_view::npos && !body.starts_with("\xEF\xBB\xBF") &&
         is_valid_utf8(body) && !has_unpaired_surrogate_escape(body) &&
         !may_hold_out_of_range_number(body);
}

std::optional<std::string> reference_host(std::string_view body) {
  using nlohmann::json;
  int outer_host_names = 0;
  const json::parser_callback_t count_host_names = [&](int depth, json::parse_event_t event,
                                                       json& parsed) {
    // Names of the outer object's members are reported at depth 1; an outer array's elements
    // hold their names at depth 2 or deeper.
    if (event == json::parse_event_t::key && depth == 1 && parsed == "host") ++outer_host_names;
    return true;
  };
  const json document = json::parse(body, count_host_names, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  std::optional<std::string> host;
  if (document.is_object()) {
    // The reference keeps only the last of repeated names, so a repeated "host" is counted above.
    const auto member = document.find("host");
    if (outer_host_names == 1 && member != document.end() && member->is_string()) {
      host = member->get<std::string>();
    }
  } else if (document.is_array() && document.size() == 1 && document[0].is_string()) {
    host = document[0].get<std::string>();
  }
  // The reference has neither of the reader's limits; the oracle measures the depth.
  if (host &&
      (host->size() > kMaxHostLength || oracle::read_whole_body(body).depth > kMaxNestingDepth)) {
    host.reset();
  }
  return host;
}

}  // namespace orvane::test
