/*
 * Runs one stream through a fresh decoder, piece by piece, and folds the steps it returns into a
 * single outcome. An outer loop walks the cut offsets, and an inner one calls decode on what is
 * left of the piece until it asks for more or ends. A running offset turns each step's
 * piece-relative count into a position in the whole stream. A final step returns at once, so
 * pieces after it are not fed.
 */
#include "chunked_feed.hpp"

#include <cstring>
#include <memory>

#include "http/chunked_decoder.hpp"

namespace orvane::test {

using http::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

std::string describe(const ChunkedOutcome& o) {
  std::string s = "data of " + std::to_string(o.data.size()) + " bytes, chunk_ends=[";
  for (std::size_t e : o.chunk_ends) s += std::to_string(e) + ",";
  s += "] done=" + std::to_string(o.done) + " error=" + std::to_string(o.error) +
       " end=" + std::to_string(o.end);
  return s;
}

ChunkedOutcome feed_chunked(std::string_view stream, const std::vector<std::size_t>& cuts,
                            std::vector<std::string>& breaches) {
  auto check = [&breaches](bool holds, const char* what) {
    if (!holds) breaches.emplace_back(what);
  };
  ChunkedDecoder decoder;
  ChunkedOutcome outcome;
  std::size_t offset = 0;
  std::vector<std::size_t> bounds = cuts;
  // The stream's end serves as the last cut, so the tail is fed too. Cuts {3, 3} on a 10-byte
  // stream give pieces of 3, 0 and 7 bytes.
  bounds.push_back(stream.size());
  for (std::size_t bound : bounds) {
    // Unsigned, so a cut smaller than the one before it would wrap to a huge length.
    const std::size_t length = bound - offset;
    std::unique_ptr<char[]> piece(new char[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(piece.get(), stream.data() + offset, length);
    std::string_view input(piece.get(), length);
    for (;;) {
      const ChunkedDecoder::Step step = decoder.decode(input);
      check(step.consumed <= input.size(), "a step consumed more than its input");
      switch (step.status) {
        case Status::data:
          check(!step.data.empty(), "a data step without data");
          // The view must lie in this piece and stop at the last consumed byte: a step that
          // consumes 6 bytes to give 4 of data has its view on bytes 2 to 5 of the input.
          check(step.data.data() >= input.data() &&
                    step.data.data() + step.data.size() == input.data() + step.consumed,
                "a data step's view is not the end of what it consumed");
          outcome.data.append(step.data);
          break;
        case Status::chunk_end:
          check(step.consumed > 0, "a chunk end that consumed nothing");
          outcome.chunk_ends.push_back(offset + step.consumed);
          break;
        case Status::need_more:
          check(step.consumed == input.size(), "need_more left input unconsumed");
          check(!decoder.finished(), "need_more from a finished decoder");
          break;
        case Status::done:
        case Status::error:
          outcome.done = step.status == Status::done;
          outcome.error = !outcome.done;
          outcome.end = offset + step.consumed;
          check(decoder.finished() == outcome.done, "finished() disagrees with the last step");
          // Final: further calls take nothing and repeat the verdict.
          check(decoder.decode(input.substr(step.consumed)).status == step.status,
                "a finished decoder changed its verdict");
          return outcome;
      }
      // The breaks inside the switch leave only the switch; this one leaves the piece.
      if (step.status == Status::need_more) break;
      offset += step.consumed;
      input.remove_prefix(step.consumed);
    }
    // Needed because the bytes consumed by a need_more step were not added to the offset above.
    offset = bound;
  }
  // Reached only when no step was final: both flags stay false and the end is the stream's length.
  check(!decoder.finished(), "finished without a final step");
  outcome.end = stream.size();
  return outcome;
}

}  // namespace orvane::test
