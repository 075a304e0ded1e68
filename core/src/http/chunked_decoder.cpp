// The incremental chunked-body decoder. See chunked_decoder.hpp for the contract.
//
// Grammar accepted (RFC 9112 section 7.1, with a bare LF wherever CRLF is expected):
//   chunk       = 1*HEXDIG *(SP / HTAB) [ ";" extension-bytes ] CRLF data CRLF
//   last-chunk  = 1*("0") *(SP / HTAB) [ ";" extension-bytes ] CRLF
//   trailer     = *( field-name ":" OWS field-value CRLF ) CRLF
// Extension bytes (from the ';' up to the line end) are anything but CR and LF; they are
// skipped, but counted over the whole body. Trailer lines follow the header-line syntax of the
// request head and are counted and dropped. Whitespace between the size and the ';' or line end
// is accepted as common peers send it ("BWS" of RFC 9112).
//
// Every byte moves a small state machine, so a body split at any byte decodes to the same data,
// the same chunk ends and the same end point as the body given whole.
#include "http/chunked_decoder.hpp"

#include <limits>

#include "http/char_class.hpp"

namespace orvane::http {

bool ChunkedDecoder::finished() const { return state_ == State::done; }

ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view input) {
  const char* const begin = input.data();
  const char* const end = begin + input.size();
  const char* p = begin;
  const auto consumed = [begin](const char* at) { return static_cast<std::size_t>(at - begin); };
  const auto fail = [&](const char* at) {
    state_ = State::failed;
    return Step{Status::error, consumed(at), {}};
  };
  // At the end of a size line: either the data of the chunk or, for the last chunk, the
  // trailer section follows.
  const auto size_line_done = [this]() {
    state_ = chunk_left_ == 0 ? State::trailer_line_start : State::data;
  };
  const auto count_trailer_byte = [this]() { return ++trailer_bytes_ <= kMaxTrailerBytes; };

  switch (state_) {
    case State::done:
      return {Status::done, 0, {}};
    case State::failed:
      return {Status::error, 0, {}};
    default:
      break;
  }

  while (p != end) {
    const char c = *p;
    switch (state_) {
      case State::size_first:
        if (!detail::is_hex_digit(c)) return fail(p);
        chunk_left_ = detail::hex_value(c);
        state_ = State::size;
        break;

      case State::size:
        if (detail::is_hex_digit(c)) {
          if (chunk_left_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail(p);
          chunk_left_ = (chunk_left_ << 4) | detail::hex_value(c);
          break;
        }
        [[fallthrough]];
      case State::size_whitespace:
        if (c == ' ' || c == '\t') {
          state_ = State::size_whitespace;
        } else if (c == ';') {
          if (++extension_bytes_ > kMaxChunkExtensionBytes) return fail(p);
          state_ = State::extension;
        } else if (c == '\r') {
          state_ = State::size_lf;
        } else if (c == '\n') {
          size_line_done();
        } else {
          return fail(p);
        }
        break;

      case State::extension:
        if (c == '\r') {
          state_ = State::size_lf;
        } else if (c == '\n') {
          size_line_done();
        } else if (++extension_bytes_ > kMaxChunkExtensionBytes) {
          return fail(p);
        }
        break;

      case State::size_lf:
        if (c != '\n') return fail(p);
        size_line_done();
        break;

      case State::data: {
        const std::size_t available = static_cast<std::size_t>(end - p);
        const std::size_t n =
            chunk_left_ < available ? static_cast<std::size_t>(chunk_left_) : available;
        chunk_left_ -= n;
        if (chunk_left_ == 0) state_ = State::data_cr;
        return {Status::data, consumed(p + n), std::string_view(p, n)};
      }

      case State::data_cr:
        if (c == '\n') {
          state_ = State::size_first;
          return {Status::chunk_end, consumed(p + 1), {}};
        }
        if (c != '\r') return fail(p);
        state_ = State::data_lf;
        break;

      case State::data_lf:
        if (c != '\n') return fail(p);
        state_ = State::size_first;
        return {Status::chunk_end, consumed(p + 1), {}};

      case State::trailer_line_start:
        if (c == '\n') {
          state_ = State::done;
          return {Status::done, consumed(p + 1), {}};
        }
        if (c == '\r') {
          state_ = State::end_lf;
          break;
        }
        if (!detail::is_tchar(c)) return fail(p);
        if (++trailer_fields_ > kMaxTrailerFields) return fail(p);
        if (!count_trailer_byte()) return fail(p);
        state_ = State::trailer_name;
        break;

      case State::trailer_name:
        if (!count_trailer_byte()) return fail(p);
        if (c == ':') {
          state_ = State::trailer_value;
        } else if (!detail::is_tchar(c)) {
          return fail(p);
        }
        break;

      case State::trailer_value:
        if (!count_trailer_byte()) return fail(p);
        if (c == '\r') {
          state_ = State::trailer_lf;
        } else if (c == '\n') {
          state_ = State::trailer_line_start;
        } else if (!detail::is_field_value_byte(c)) {
          return fail(p);
        }
        break;

      case State::trailer_lf:
        if (!count_trailer_byte()) return fail(p);
        if (c != '\n') return fail(p);
        state_ = State::trailer_line_start;
        break;

      case State::end_lf:
        if (c != '\n') return fail(p);
        state_ = State::done;
        return {Status::done, consumed(p + 1), {}};

      case State::done:
      case State::failed:
        break;  // handled before the loop
    }
    ++p;
  }
  return {Status::need_more, input.size(), {}};
}

}  // namespace orvane::http
