// ChunkedDecoder: incremental decoder of a chunked request body.
//
// Fed arbitrary slices of the byte stream that follows a request head, it hands back views of
// chunk data (pointing into the slice it was given), tells where each chunk ends and when the
// body (last chunk and trailer section) is complete. It keeps its state between calls, so a body
// may arrive split at any byte. No allocation. Chunk extensions are skipped and trailer fields
// dropped, within the limits below; exceeding them, or any malformed framing, is an error from
// which the decoder does not recover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane::http {

// Each limit is the largest value allowed, as every kMax limit of the library is: the body fails at
// the byte that passes it.
// Extension bytes: from each ';' up to its line end (CR/LF excluded), summed over the body.
inline constexpr std::size_t kMaxChunkExtensionBytes = 16383;
// Trailer field lines: the 100th line fails at its first byte.
inline constexpr std::size_t kMaxTrailerFields = 99;
// Trailer bytes: the bytes of the field lines, line ends included (not the final empty line).
inline constexpr std::size_t kMaxTrailerBytes = 16383;

class ChunkedDecoder {
 public:
  enum class Status {
    need_more,  // every byte given was consumed; feed more
    data,       // `data` holds chunk bytes; call again with the rest of the input
    chunk_end,  // a chunk's data and its CRLF are complete (one "piece" of the body)
    done,       // last chunk and trailer section complete; `consumed` ends the body
    error,      // malformed framing or a limit exceeded
  };

  struct Step {
    Status status;
    std::size_t consumed;   // bytes of the input taken by this step
    std::string_view data;  // chunk bytes when status == data
  };

  // Advances over the start of `input`. Callers loop, dropping `consumed` bytes each time, until
  // need_more, done or error. A data step may take framing bytes before its data (the data
  // always ends the consumed range) and never carries empty data. After done or error every
  // call repeats that status with consumed 0; an error's `consumed` is the offset of the
  // offending byte in that input.
  Step decode(std::string_view input);

  bool finished() const;

 private:
  enum class State : std::uint8_t {
    size_first,          // expecting the first hex digit of a chunk-size
    size,                // in the chunk-size
    size_whitespace,     // SP/HTAB after the chunk-size
    extension,           // after ';' until the line end
    size_lf,             // CR of the size line seen
    data,                // chunk_left_ data bytes to go
    data_cr,             // expecting the CRLF after the data
    data_lf,             // CR after the data seen
    trailer_line_start,  // start of a trailer field line, or the final empty line
    trailer_name,
    trailer_value,
    trailer_lf,  // CR of a trailer line seen
    end_lf,      // CR of the final empty line seen
    done,
    failed,
  };

  State state_ = State::size_first;
  std::uint64_t chunk_left_ = 0;  // the chunk-size while it is read, then data bytes to go
  std::size_t extension_bytes_ = 0;
  std::size_t trailer_fields_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace orvane::http
