// Feeding a chunked body to ChunkedDecoder the way a connection does, cut into pieces at given
// offsets: decode until need_more, then the next piece. Shared by the decoder's unit test and its
// fuzz target, which both compare feedings of one stream cut in different places.
//
// Each piece is copied into a buffer of its exact size, so that a read past a piece, or a data
// view that escapes it, is caught by AddressSanitizer. Every step is checked against the decoder's
// contract (what it consumed, where its data lies, what finished() says); each breach is recorded
// in `breaches`, and the feeding goes on as the decoder allows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

// What a whole feeding of a stream produced; offsets are absolute in the stream.
struct ChunkedOutcome {
  std::string data;
  std::vector<std::size_t> chunk_ends;  // offset just after each non-last chunk's CRLF
  bool done = false;
  bool error = false;
  std::size_t end = 0;  // offset where the body ended (done) or the failing byte (error)

  bool operator==(const ChunkedOutcome&) const = default;
};

std::string describe(const ChunkedOutcome& outcome);

// `cuts`: ascending offsets into `stream`.
ChunkedOutcome feed_chunked(std::string_view stream, const std::vector<std::size_t>& cuts,
                            std::vector<std::string>& breaches);

}  // namespace orvane::test
