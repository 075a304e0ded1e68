// RequestHead and parse_request_head: the strict HTTP/1.1 request-head parser of the control
// server.
//
// parse_request_head is a pure function over a byte range: no I/O, no allocation. It is called
// again from the start of the buffer each time more bytes arrive, and answers complete (with the
// number of bytes the head took, leading empty lines included), incomplete, or one error kind.
// On success every string_view in the RequestHead points into the caller's buffer, which must
// outlive the RequestHead's use. The head's framing facts (persistence, body length or chunked,
// 100-continue) are derived here from the header fields, so the connection never re-reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace orvane::http {

// Limits a peer can hit, fixed by the wire protocol we serve. Each is the largest value allowed;
// one more is refused.
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::size_t kMaxTargetLength = 65534;
inline constexpr std::size_t kMaxFieldNameLength = 65535;
// A head must be complete within this many buffered bytes (a first read buffer of 8 KiB and 4 KiB
// for each of the 100 fields): a complete head of exactly this length, its blank line included,
// is accepted; one byte more is refused.
inline constexpr std::size_t kMaxHeadBuffered = 8192 + 100 * 4096;  // 417,792
// Two below the 64-bit maximum, so that a length can never reach the values that body readers
// elsewhere use as "unknown" or "until the end of the stream"; larger values get 431.
inline constexpr std::uint64_t kMaxContentLength = 18446744073709551613ULL;

// Why a head was refused. Each kind but `none` has its row in kHeadErrors below.
enum class HeadError {
  none,
  invalid_method,
  invalid_uri,
  invalid_version,
  http2_preface,
  invalid_header,
  invalid_content_length,
  unexpected_transfer_encoding,
  invalid_transfer_encoding,
  uri_too_long,
  head_too_large,
};

// What the connection does with a refused head: the status of its automatic answer (0: the
// connection closes without one) and the description its console line carries after
// "Error serving connection: ". Scripts and users read these descriptions: they are fixed texts,
// not to be reworded.
struct HeadErrorInfo {
  HeadError kind;
  int status;
  std::string_view description;
};

// One row per error kind, in the order of the enum (kHeadErrors[i] is kind i + 1).
inline constexpr HeadErrorInfo kHeadErrors[] = {
    {HeadError::invalid_method, 400, "invalid HTTP method parsed"},
    {HeadError::invalid_uri, 400, "invalid URI"},
    {HeadError::invalid_version, 400, "invalid HTTP version parsed"},
    {HeadError::http2_preface, 0, "invalid HTTP version parsed (found HTTP2 preface)"},
    {HeadError::invalid_header, 400, "invalid HTTP header parsed"},
    {HeadError::invalid_content_length, 400, "invalid content-length parsed"},
    {HeadError::unexpected_transfer_encoding, 400, "unexpected transfer-encoding parsed"},
    {HeadError::invalid_transfer_encoding, 400, "invalid transfer-encoding parsed"},
    {HeadError::uri_too_long, 414, "URI too long"},
    {HeadError::head_too_large, 431, "message head is too large"},
};

enum class ParseStatus { complete, incomplete, error };

enum class BodyFraming { none, content_length, chunked };

struct HeaderField {
  std::string_view name;   // as sent; compare without regard to ASCII case
  std::string_view value;  // leading and trailing spaces/tabs trimmed
};

struct RequestHead {
  std::string_view method;  // case-sensitive, as sent
  std::string_view target;  // as sent
  int minor_version = 1;    // HTTP/1.0 -> 0, HTTP/1.1 -> 1
  HeaderField fields[kMaxHeaderFields];
  std::size_t field_count = 0;

  bool keep_alive = true;  // after the "connection" rules for this version
  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;  // meaningful when framing == content_length
  bool expect_continue = false;      // "expect: 100-continue" (whole value, any case)
  // Chunked framing together with a content-length field: the chunked framing wins, and the
  // connection closes after answering (a peer that sends both may be framing a smuggled request).
  bool framing_conflict = false;
};

struct ParseResult {
  ParseStatus status = ParseStatus::incomplete;
  HeadError error = HeadError::none;
  std::size_t head_length = 0;  // bytes consumed when complete
};

// Parses the head at the start of [data, data + size). An incomplete head with size at or above
// max_buffered is the error head_too_large; so is a head that does not end within its first
// max_buffered bytes even when it is given whole, so that the verdict never depends on how
// the bytes were read. An error is reported as soon as the bytes seen make it certain, also
// while the head is incomplete, and the verdict never changes as the buffer grows: once some
// prefix gives complete or an error, every longer buffer gives the same result. A proper prefix
// of the 24-byte HTTP/2 preface is incomplete. On incomplete or error the contents of `head`
// are unspecified.
//
// `max_buffered` lowers the size limit for a caller that has already consumed bytes of this head
// (leading empty lines) and counts them against it.
ParseResult parse_request_head(const char* data, std::size_t size, RequestHead& head,
                               std::size_t max_buffered = kMaxHeadBuffered);

// The row of kHeadErrors for `error`; nullptr for HeadError::none.
constexpr const HeadErrorInfo* head_error_info(HeadError error) {
  const auto index = static_cast<std::size_t>(error);
  if (index == 0 || index > std::size(kHeadErrors)) return nullptr;
  return &kHeadErrors[index - 1];
}

// The fixed console description for an error kind; empty for HeadError::none.
constexpr std::string_view head_error_description(HeadError error) {
  const HeadErrorInfo* info = head_error_info(error);
  return info != nullptr ? info->description : std::string_view{};
}

// Status of the automatic response for an error kind: 400, 414 or 431; 0 when nothing is sent.
constexpr int head_error_status(HeadError error) {
  const HeadErrorInfo* info = head_error_info(error);
  return info != nullptr ? info->status : 0;
}

}  // namespace orvane::http
