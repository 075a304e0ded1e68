// libFuzzer target for ChunkedDecoder.
//
// The first input byte picks a split point; the rest is the byte stream after a request head.
// The stream is decoded whole, split in two at that point, and (when short) byte by byte; all
// three must give the same data, the same chunk ends, and the same end (done or error, at the
// same offset). Each piece is copied into a buffer of its exact size, so a read past a piece, or
// a data view that escapes it, is caught by ASan.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/chunked_decoder.hpp"

namespace {

using orvane::http::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

#define FUZZ_CHECK(condition)                                                             \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

struct Outcome {
  std::string data;
  std::vector<std::size_t> chunk_ends;
  int end_status = 0;  // 0 still open, 1 done, 2 error
  std::size_t end = 0;

  bool operator==(const Outcome&) const = default;
};

Outcome feed(std::string_view stream, const std::vector<std::size_t>& cuts) {
  ChunkedDecoder decoder;
  Outcome outcome;
  std::size_t offset = 0;
  std::vector<std::size_t> bounds = cuts;
  bounds.push_back(stream.size());
  for (std::size_t bound : bounds) {
    const std::size_t length = bound - offset;
    std::unique_ptr<char[]> piece(new char[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(piece.get(), stream.data() + offset, length);
    std::string_view input(piece.get(), length);
    for (;;) {
      const ChunkedDecoder::Step step = decoder.decode(input);
      FUZZ_CHECK(step.consumed <= input.size());
      switch (step.status) {
        case Status::data:
          FUZZ_CHECK(!step.data.empty());
          FUZZ_CHECK(step.data.data() >= input.data());
          FUZZ_CHECK(step.data.data() + step.data.size() == input.data() + step.consumed);
          outcome.data.append(step.data);
          break;
        case Status::chunk_end:
          FUZZ_CHECK(step.consumed > 0);
          outcome.chunk_ends.push_back(offset + step.consumed);
          break;
        case Status::need_more:
          FUZZ_CHECK(step.consumed == input.size());
          FUZZ_CHECK(!decoder.finished());
          break;
        case Status::done:
        case Status::error:
          FUZZ_CHECK(decoder.finished() == (step.status == Status::done));
          outcome.end_status = step.status == Status::done ? 1 : 2;
          outcome.end = offset + step.consumed;
          // Final: further calls take nothing and repeat the verdict.
          FUZZ_CHECK(decoder.decode(input.substr(step.consumed)).status == step.status);
          return outcome;
      }
      if (step.status == Status::need_more) break;
      offset += step.consumed;
      input.remove_prefix(step.consumed);
    }
    offset = bound;
  }
  outcome.end = stream.size();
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
