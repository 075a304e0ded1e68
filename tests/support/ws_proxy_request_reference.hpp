// A second opinion on bodies of POST "/wsproxy": a strict general-purpose JSON reader
// (nlohmann-json) with the body's shape rules and the reader's two limits, and the filter that
// says on which bodies it is meant to agree with WsProxyRequestReader. Shared by the unit tests
// and the fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::test {

// Whether the reference is meant to give the reader's answer on `body`. It is not where it treats
// something differently by design: invalid UTF-8 or an unpaired surrogate escape (it checks every
// string, the reader only the decoded ones), a byte-order mark (it skips one), a NUL byte (it
// stops there) or a number beyond double range (it refuses one).
bool readers_should_agree(std::string_view body);

// Whether `text` is well-formed UTF-8, decided code point by code point: a method of its own, not
// the byte ranges the product uses, so that each checks the other.
bool is_valid_utf8(std::string_view text);

// The host the reference reads in `body` (the outer object's one "host" member, or the one element
// of an outer array, a string either way), refused past kMaxHostLength or kMaxNestingDepth as the
// reader refuses it; nullopt when refused.
std::optional<std::string> reference_host(std::string_view body);

}  // namespace orvane::test
