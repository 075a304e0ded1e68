// libFuzzer target for ChunkedDecoder.
//
// The first input byte picks a split point; the rest is the byte stream after a request head.
// The stream is decoded whole, split in two at that point, and (when short) byte by byte
// (tests/support/chunked_feed.hpp); all three must give the same data, the same chunk ends, and
// the same end (done or error, at the same offset), and no step may breach the decoder's
// contract.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chunked_feed.hpp"
#include "fuzz_check.hpp"

namespace {

using Outcome = orvane::test::ChunkedOutcome;

// A feeding of the stream cut at `cuts`; a breach of the decoder's contract is a crash.
Outcome feed(std::string_view stream, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> breaches;
  Outcome outcome = orvane::test::feed_chunked(stream, cuts, breaches);
  if (!breaches.empty()) {
    std::fprintf(stderr, "the decoder broke its contract: %s\n", breaches.front().c_str());
    std::abort();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const std::size_t cut = stream.size() * bytes[0] / 255;

  const Outcome whole = feed(stream, {});
  FUZZ_CHECK(feed(stream, {cut}) == whole);
  if (stream.size() <= 256) {
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
    FUZZ_CHECK(feed(stream, every_byte) == whole);
  }
  return 0;
}
