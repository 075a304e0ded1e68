// Fuzzes the reader of the POST "/wsproxy" body.
//
// The input is the body. Beyond memory errors it checks:
// - that the body read in pieces gives the answer of the body read whole: once in a split derived
//   from the input (each chunk copied into a buffer of exactly its size, so AddressSanitizer
//   reports a read past a chunk), and once one byte at a time; and that an accepted body is never
//   reported refused() before its end;
// - that the answer is the oracle's (the whole-buffer reader the incremental one replaced, with the
//   host and nesting limits applied), on every input;
// - that an accepted `host` is valid UTF-8 and no longer than kMaxHostLength;
// - that on every input where the two are meant to agree, the answer matches a strict
//   general-purpose JSON reader combined with the shape rules and the limits.
// The oracle, the reference reader, the filter of where they agree and the feeders are the test
// support the unit tests use (tests/support/ws_proxy_request_*).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_request/ws_proxy_request.hpp"
#include "ws_proxy_request_feed.hpp"
#include "ws_proxy_request_oracle.hpp"
#include "ws_proxy_request_reference.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ws_proxy_request_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvane::test::host_of;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<orvane::WsProxyRequest> parsed = orvane::parse_ws_proxy_request(body);
  const std::optional<std::string> whole = host_of(parsed);
  if (parsed && !orvane::test::is_valid_utf8(parsed->host)) {
    fail("accepted a host that is not valid UTF-8");
  }
  if (parsed && parsed->host.size() > orvane::kMaxHostLength) fail("accepted a host too long");
  if (whole != orvane::oracle::expected_host(body)) fail("answer differs from the oracle's");

  bool refused_before_end = false;
  const std::optional<std::string> split = host_of(orvane::test::read_in_chunks(
      body, orvane::test::RandomSplit::for_body(body), &refused_before_end));
  if (whole && refused_before_end) fail("refused part of a body that is accepted whole");
  if (split != whole) fail("answer in a split differs from the whole body's");
  if (host_of(orvane::test::read_byte_by_byte(body)) != whole) {
    fail("answer byte by byte differs from the whole body's");
  }

  if (orvane::test::readers_should_agree(body) && orvane::test::reference_host(body) != whole) {
    fail(whole ? "answer differs from the reference reader's (accepted)"
               : "answer differs from the reference reader's (refused)");
  }
  return 0;
}
