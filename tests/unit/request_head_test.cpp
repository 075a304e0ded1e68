// Table-driven tests of parse_request_head: accepted heads and what they yield, one row per error
// kind and per limit on both sides of its boundary, the "connection" rules of both versions, the
// transfer-encoding / content-length interplay, the HTTP/2 preface, and re-parsing a growing
// buffer (which must never change its verdict).
#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "row_name.hpp"

namespace orvane::http {
namespace {

// What a parse call yields, kept together. The head sits in its own heap allocation, so moving a
// Parsed leaves the head at the same address. Its method, target and fields are views into the
// bytes that were parsed, not copies, so a Parsed must not be read through those views once that
// string is gone.
struct Parsed {
  ParseResult result;
  std::unique_ptr<RequestHead> head = std::make_unique<RequestHead>();
};

// Passes data and size, so a NUL inside the input reaches the parser as an ordinary byte instead
// of ending it. The result borrows from the argument: callers that hand in a temporary, such as
// parse(get_with(...)), may read the status, error, flags and counts afterwards, but not the
// method, target or field views.
Parsed parse(const std::string& bytes) {
  Parsed parsed;
  parsed.result = parse_request_head(bytes.data(), bytes.size(), *parsed.head);
  return parsed;
}

// Wraps header lines in a whole head. The caller's fields must each end in their own line end,
// because only the request line's and the closing empty line are added here. With empty fields the
// result is the 18-byte "GET / HTTP/1.1\r\n\r\n". Nothing is checked, so malformed lines go
// through as given.
std::string get_with(const std::string& fields, const std::string& version = "HTTP/1.1") {
  return "GET / " + version + "\r\n" + fields + "\r\n";
}

// Makes n complete lines with distinct names, without the empty line that ends a head: n = 2 gives
// "x-field-0: v\r\nx-field-1: v\r\n". Rows can therefore close the head through get_with, or leave
// it open to test the field limit on an unfinished one.
std::string n_fields(std::size_t n) {
  std::string fields;
  for (std::size_t i = 0; i < n; ++i) fields += "x-field-" + std::to_string(i) + ": v\r\n";
  return fields;
}

// Lets the framing checks compare text, so a failure prints "chunked" instead of a bare number.
// There is no default case, which lets a compiler's missing-case warning point here when
// BodyFraming gains a value.
const char* framing_name(BodyFraming framing) {
  switch (framing) {
    case BodyFraming::none:
      return "none";
    case BodyFraming::content_length:
      return "content_length";
    case BodyFraming::chunked:
      return "chunked";
  }
  // Reached only by a value outside the enumerators handled above.
  return "?";
}

// ---------------------------------------------------------------------------------------------
// RequestHeadAccepted heads

struct AcceptedRow {
  const char* what;
  std::string input;
  // Zero is free to serve as the marker because a complete head is never empty.
  std::size_t head_length;  // 0: the whole input
  std::string method;
  std::string target;
  // 1 for HTTP/1.1 and 0 for HTTP/1.0.
  int minor_version;
  // Counts the fields the head keeps, which can be fewer than the lines sent: a repeated equal
  // content-length is dropped.
  std::size_t field_count;
  bool keep_alive;
  BodyFraming framing;
  // Expected to be 0 unless the framing is content_length.
  std::uint64_t content_length;
  bool expect_continue;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the row type's
// namespace. Without it a failing row would be shown as a dump of its raw bytes.
void PrintTo(const AcceptedRow& row, std::ostream* os) { *os << row.what; }

// Rows own their input strings, so views taken into a row's input stay good for as long as the row
// itself lives.
std::vector<AcceptedRow> accepted_rows() {
  // The slash plus kMaxTargetLength - 1 letters makes exactly kMaxTargetLength bytes, the longest
  // target accepted. The rejected table uses one byte more.
  const std::string long_target = "/" + std::string(kMaxTargetLength - 1, 'a');
  const std::string long_name(kMaxFieldNameLength, 'n');
  // Rows to watch when changing limits or duplicate handling: "pipelined bytes" ends its head at
  // 18 because the second request is not part of it, and "body bytes" at 45 of 47 because the two
  // body bytes are left. The largest content-length is 2^64 - 3; the next two values fit in 64
  // bits yet are refused in the rejected table. "3" and "003" count as the same length since they
  // are compared as numbers, which leaves one field.
  return {
      {"minimal", "GET / HTTP/1.1\r\n\r\n", 0, "GET", "/", 1, 0, true, BodyFraming::none, 0, false},
      {"http/1.0", "GET / HTTP/1.0\r\n\r\n", 0, "GET", "/", 0, 0, false, BodyFraming::none, 0,
       false},
      {"bare LF everywhere", "GET /a HTTP/1.1\nHost: x\n\n", 0, "GET", "/a", 1, 1, true,
       BodyFraming::none, 0, false},
      {"mixed line ends", "GET / HTTP/1.1\nA: 1\r\nB: 2\n\r\n", 0, "GET", "/", 1, 2, true,
       BodyFraming::none, 0, false},
      {"leading CRLF lines counted", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 0, "GET", "/", 1, 0, true,
       BodyFraming::none, 0, false},
      {"leading bare LF lines counted", "\n\n\r\nGET / HTTP/1.1\r\n\r\n", 0, "GET", "/", 1, 0, true,
       BodyFraming::none, 0, false},
      {"pipelined bytes not consumed", "GET / HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 18, "GET",
       "/", 1, 0, true, BodyFraming::none, 0, false},
      {"body bytes not consumed", "POST /wsproxy HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 45,
       "POST", "/wsproxy", 1, 1, true, BodyFraming::content_length, 2, false},
      {"extension method, case kept", "M-SEARCH!#$%&'*+.^_`|~09az * HTTP/1.1\r\n\r\n", 0,
       "M-SEARCH!#$%&'*+.^_`|~09az", "*", 1, 0, true, BodyFraming::none, 0, false},
      {"lower-case method kept", "get / HTTP/1.1\r\n\r\n", 0, "get", "/", 1, 0, true,
       BodyFraming::none, 0, false},
      {"origin form with query and odd bytes", "GET /p?q={a|b}^`\"<>\\#f HTTP/1.1\r\n\r\n", 0,
       "GET", "/p?q={a|b}^`\"<>\\#f", 1, 0, true, BodyFraming::none, 0, false},
      {"absolute form", "GET http://127.0.0.1:45510/version HTTP/1.1\r\n\r\n", 0, "GET",
       "http://127.0.0.1:45510/version", 1, 0, true, BodyFraming::none, 0, false},
      {"authority form, name", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", 0, "CONNECT",
       "example.com:443", 1, 0, true, BodyFraming::none, 0, false},
      {"authority form, IPv4", "CONNECT 127.0.0.1:8083 HTTP/1.1\r\n\r\n", 0, "CONNECT",
       "127.0.0.1:8083", 1, 0, true, BodyFraming::none, 0, false},
      {"authority form, IPv6", "CONNECT [::1]:8083 HTTP/1.1\r\n\r\n", 0, "CONNECT", "[::1]:8083", 1,
       0, true, BodyFraming::none, 0, false},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", 0, "OPTIONS", "*", 1, 0, true,
       BodyFraming::none, 0, false},
      {"no host field is fine", "GET /version HTTP/1.0\r\nAccept: */*\r\n\r\n", 0, "GET",
       "/version", 0, 1, false, BodyFraming::none, 0, false},
      {"target of 65,534 bytes", "GET " + long_target + " HTTP/1.1\r\n\r\n", 0, "GET", long_target,
       1, 0, true, BodyFraming::none, 0, false},
      {"100 fields", get_with(n_fields(100)), 0, "GET", "/", 1, 100, true, BodyFraming::none, 0,
       false},
      {"field name of 65,535 bytes", get_with(long_name + ": v\r\n"), 0, "GET", "/", 1, 1, true,
       BodyFraming::none, 0, false},
      {"content-length", get_with("Content-Length: 5\r\n"), 0, "GET", "/", 1, 1, true,
       BodyFraming::content_length, 5, false},
      {"content-length zero", get_with("content-length: 0\r\n"), 0, "GET", "/", 1, 1, true,
       BodyFraming::content_length, 0, false},
      {"content-length with leading zeros beyond 20 digits",
       get_with("content-length: 0000000000000000000000000007\r\n"), 0, "GET", "/", 1, 1, true,
       BodyFraming::content_length, 7, false},
      {"content-length at its maximum", get_with("content-length: 18446744073709551613\r\n"), 0,
       "GET", "/", 1, 1, true, BodyFraming::content_length, 18446744073709551613ULL, false},
      {"content-length value trimmed", get_with("content-length: \t 12 \t\r\n"), 0, "GET", "/", 1,
       1, true, BodyFraming::content_length, 12, false},
      {"same content-length twice: second dropped",
       get_with("content-length: 3\r\nContent-Length: 003\r\n"), 0, "GET", "/", 1, 1, true,
       BodyFraming::content_length, 3, false},
      {"chunked", get_with("Transfer-Encoding: chunked\r\n"), 0, "GET", "/", 1, 1, true,
       BodyFraming::chunked, 0, false},
      {"expect 100-continue", get_with("Expect: 100-Continue\r\n"), 0, "GET", "/", 1, 1, true,
       BodyFraming::none, 0, true},
      {"expect other value", get_with("Expect: 100-continue, x\r\n"), 0, "GET", "/", 1, 1, true,
       BodyFraming::none, 0, false},
      {"later expect overrides", get_with("expect: 100-continue\r\nexpect: nothing\r\n"), 0, "GET",
       "/", 1, 2, true, BodyFraming::none, 0, false},
      {"later expect overrides back", get_with("expect: x\r\nEXPECT: 100-CONTINUE\r\n"), 0, "GET",
       "/", 1, 2, true, BodyFraming::none, 0, true},
      {"expect in HTTP/1.0 reported as sent", get_with("expect: 100-continue\r\n", "HTTP/1.0"), 0,
       "GET", "/", 0, 1, false, BodyFraming::none, 0, true},
      {"upgrade is just a field", get_with("Upgrade: websocket\r\nConnection: Upgrade\r\n"), 0,
       "GET", "/", 1, 2, true, BodyFraming::none, 0, false},
  };
}

// Carries no state; it only gives TEST_P and the instantiation below a common suite name, so that
// each table row runs as a test of its own.
class RequestHeadAccepted : public testing::TestWithParam<AcceptedRow> {};

// Checks the verdict first, then the contents of the head, then where its views point.
TEST_P(RequestHeadAccepted, YieldsTheHead) {
  const AcceptedRow& row = GetParam();
  SCOPED_TRACE(row.what);
  const Parsed parsed = parse(row.input);
  // ASSERT rather than EXPECT, because the contents of the head mean nothing unless the parse
  // completed. The description shows which error was reported instead.
  ASSERT_EQ(parsed.result.status, ParseStatus::complete)
      << head_error_description(parsed.result.error);
  EXPECT_EQ(parsed.result.error, HeadError::none);
  // The length runs from the first byte of the buffer, so empty lines before the request line are
  // included: "\r\n\r\n" before the minimal request makes 22, not 18. A caller that skips this
  // many bytes lands on the body or on the next request.
  EXPECT_EQ(parsed.result.head_length, row.head_length ? row.head_length : row.input.size());
  const RequestHead& head = *parsed.head;
  EXPECT_EQ(head.method, row.method);
  EXPECT_EQ(head.target, row.target);
  EXPECT_EQ(head.minor_version, row.minor_version);
  EXPECT_EQ(head.field_count, row.field_count);
  EXPECT_EQ(head.keep_alive, row.keep_alive);
  // Compared by name for the sake of a readable failure message.
  EXPECT_STREQ(framing_name(head.framing), framing_name(row.framing));
  EXPECT_EQ(head.content_length, row.content_length);
  EXPECT_EQ(head.expect_continue, row.expect_continue);
  // Every view points into the caller's buffer.
  const char* begin = row.input.data();
  const char* end = begin + row.input.size();
  // The pointer comparison works because parse received this same row.input by reference, not a
  // copy. The upper bound uses <= so that an empty view sitting at the very end still counts as
  // inside. A view into a temporary or normalized copy would fail here even if its text were
  // right.
  auto inside = [&](std::string_view v) { return v.data() >= begin && v.data() + v.size() <= end; };
  EXPECT_TRUE(inside(head.method));
  EXPECT_TRUE(inside(head.target));
  // Entries at field_count and beyond are not part of this head, so the loop must stop there.
  for (std::size_t i = 0; i < head.field_count; ++i) {
    EXPECT_TRUE(inside(head.fields[i].name));
    EXPECT_TRUE(inside(head.fields[i].value));
  }
}

// googletest wants test names that are unique in the suite and free of spaces and punctuation, so
// the row text goes through row_name. Two rows whose texts turn into the same name would clash.
INSTANTIATE_TEST_SUITE_P(Table, RequestHeadAccepted, testing::ValuesIn(accepted_rows()),
                         [](const auto& row) { return test::row_name(row.param.what); });

// Only spaces and tabs at the two ends of a value are removed. The two spaces inside "a  b" and
// the tab inside "v\tw" stay, a value made only of blanks becomes empty, and names keep the case
// they were sent in. Bytes from 0x80 up pass through without any decoding.
TEST(RequestHead, FieldsInArrivalOrderTrimmedAsSent) {
  const std::string input =
      "GET / HTTP/1.1\r\n"
      "Host: 127.0.0.1:45510\r\n"
      "X-Empty:\r\n"
      "X-Spaces:   \t  \r\n"
      "x-trim: \t a  b \t \r\n"
      "X-Tab:\tv\tw\r\n"
      "X-Obs: caf\xc3\xa9 \x80\xff\r\n"
      "x-vchar: !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\r\n"
      "\r\n";
  const Parsed parsed = parse(input);
  ASSERT_EQ(parsed.result.status, ParseStatus::complete);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:45510"},
      {"X-Empty", ""},
      {"X-Spaces", ""},
      {"x-trim", "a  b"},
      {"X-Tab", "v\tw"},
      {"X-Obs", "caf\xc3\xa9 \x80\xff"},
      {"x-vchar", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
  };
  // Must be an ASSERT: the loop below indexes by the expected count, so a shorter head would make
  // it read entries that were never filled for this input.
  ASSERT_EQ(parsed.head->field_count, expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parsed.head->fields[i].name, expected[i].first) << i;
    EXPECT_EQ(parsed.head->fields[i].value, expected[i].second) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// RequestHeadRejected heads: one row per error kind, per way of reaching it, and per limit.

struct ErrorRow {
  const char* what;
  std::string input;
  // Where an input breaks several rules, this is the one the parser reports, so a row also fixes
  // which fault takes precedence.
  HeadError error;
};

void PrintTo(const ErrorRow& row, std::ostream* os) { *os << row.what; }

// Serves two tests: the suite below checks each row's error kind, and
// EveryErrorKindIsReachedByARejectedHead checks that the rows together cover kHeadErrors. Deleting
// the only row for a kind makes that second test fail.
std::vector<ErrorRow> error_rows() {
  // All 24 bytes are needed for the http2_preface verdict. A shorter prefix is still incomplete,
  // and one that differs on the way is judged as an ordinary request line with a bad version.
  const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  // Some verdicts depend on where parsing stops. A second space after the target is invalid_uri,
  // while a line end after the single space is invalid_version. One byte of a 101st field line is
  // enough for head_too_large. Content-lengths 2^64 - 2 and 2^64 - 1 are head_too_large, but 2^64
  // does not fit and is invalid_content_length, as is 2^64 - 1 when it follows a 5, because the
  // mismatch wins. Strings holding NUL are built with an explicit length; otherwise they would be
  // cut at the first NUL.
  return {
      // method
      {"leading space", " GET / HTTP/1.1\r\n\r\n", HeadError::invalid_method},
      {"no method", "/ HTTP/1.1\r\n\r\n", HeadError::invalid_method},
      {"bad byte in method", "GE(T / HTTP/1.1\r\n\r\n", HeadError::invalid_method},
      {"bad byte in an incomplete method", "G\x01", HeadError::invalid_method},
      {"tab after method", "GET\t/ HTTP/1.1\r\n\r\n", HeadError::invalid_method},
      {"line ends after method", "GET\r\n\r\n", HeadError::invalid_method},
      {"CR not followed by LF before the request line", "\r\rGET / HTTP/1.1\r\n\r\n",
       HeadError::invalid_method},
      {"obs-text in method", "G\xc3\xa9T / HTTP/1.1\r\n\r\n", HeadError::invalid_method},
      // target
      {"two spaces after method", "GET  / HTTP/1.1\r\n\r\n", HeadError::invalid_uri},
      {"two spaces after target", "GET /  HTTP/1.1\r\n\r\n", HeadError::invalid_uri},
      {"two spaces after target, incomplete", "GET /  ", HeadError::invalid_uri},
      {"tab after target", "GET /\tHTTP/1.1\r\n\r\n", HeadError::invalid_uri},
      {"HTTP/0.9 request line", "GET /\r\n\r\n", HeadError::invalid_uri},
      {"control byte in target", "GET /a\x7f HTTP/1.1\r\n\r\n", HeadError::invalid_uri},
      {"obs-text in target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", HeadError::invalid_uri},
      {"relative target", "GET index.html HTTP/1.1\r\n\r\n", HeadError::invalid_uri},
      {"query without path", "GET ?a=b HTTP/1.1\r\n\r\n", HeadError::invalid_uri},
      {"asterisk with more", "OPTIONS */x HTTP/1.1\r\n\r\n", HeadError::invalid_uri},
      {"authority without port separator", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n",
       HeadError::invalid_uri},
      {"authority with bad port", "CONNECT 127.0.0.1:8x HTTP/1.1\r\n\r\n", HeadError::invalid_uri},
      {"unclosed IP literal", "CONNECT [::1:80 HTTP/1.1\r\n\r\n", HeadError::invalid_uri},
      {"target of 65,535 bytes", "GET /" + std::string(kMaxTargetLength, 'a') + " HTTP/1.1\r\n\r\n",
       HeadError::uri_too_long},
      {"incomplete target of 65,535 bytes", "GET /" + std::string(kMaxTargetLength, 'a'),
       HeadError::uri_too_long},
      // version
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", HeadError::invalid_version},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", HeadError::invalid_version},
      {"lower-case version", "GET / http/1.1\r\n\r\n", HeadError::invalid_version},
      {"HTTP/1.10", "GET / HTTP/1.10\r\n\r\n", HeadError::invalid_version},
      {"space after version", "GET / HTTP/1.1 \r\n\r\n", HeadError::invalid_version},
      {"CR not followed by LF after version", "GET / HTTP/1.1\rX: y\r\n\r\n",
       HeadError::invalid_version},
      {"missing version", "GET / \r\n\r\n", HeadError::invalid_version},
      {"incomplete wrong version", "GET / HTTP/3", HeadError::invalid_version},
      // preface
      {"HTTP/2 preface", preface, HeadError::http2_preface},
      {"HTTP/2 preface with frames after it", preface + std::string("\0\0\x12\x04\0\0\0\0\0", 9),
       HeadError::http2_preface},
      {"preface prefix that goes astray", "PRI * HTTP/2.0\r\n\r\nSX\r\n\r\n",
       HeadError::invalid_version},
      {"preface after an empty line is just a bad version", "\r\n" + preface,
       HeadError::invalid_version},
      // header lines
      {"obsolete line folding", get_with("A: b\r\n c\r\n"), HeadError::invalid_header},
      {"leading whitespace before the first field", get_with(" A: b\r\n"),
       HeadError::invalid_header},
      {"space before colon", get_with("A : b\r\n"), HeadError::invalid_header},
      {"tab before colon", get_with("A\t: b\r\n"), HeadError::invalid_header},
      {"no colon", get_with("Ab\r\n"), HeadError::invalid_header},
      {"empty name", get_with(": b\r\n"), HeadError::invalid_header},
      {"bad byte in name", get_with("A(b): c\r\n"), HeadError::invalid_header},
      {"obs-text in name", get_with("caf\xc3\xa9: c\r\n"), HeadError::invalid_header},
      {"NUL in value", get_with(std::string("A: b\0c\r\n", 8)), HeadError::invalid_header},
      {"DEL in value", get_with("A: b\x7f\r\n"), HeadError::invalid_header},
      {"control byte in a long value",
       get_with("A: " + std::string(40, 'v') + "\x01" + std::string(40, 'v') + "\r\n"),
       HeadError::invalid_header},
      {"bare CR in value", get_with("A: b\rc\r\n"), HeadError::invalid_header},
      {"CR not followed by LF at end of head", "GET / HTTP/1.1\r\nA: b\r\n\rX",
       HeadError::invalid_header},
      {"101 fields", get_with(n_fields(101)), HeadError::head_too_large},
      {"101st field line begun", "GET / HTTP/1.1\r\n" + n_fields(100) + "X",
       HeadError::head_too_large},
      {"field name of 65,536 bytes",
       get_with(std::string(kMaxFieldNameLength + 1, 'n') + ": v\r\n"), HeadError::head_too_large},
      {"incomplete field name of 65,536 bytes",
       "GET / HTTP/1.1\r\n" + std::string(kMaxFieldNameLength + 1, 'n'), HeadError::head_too_large},
      // content-length
      {"content-length empty", get_with("Content-Length:\r\n"), HeadError::invalid_content_length},
      {"content-length blank", get_with("Content-Length:   \r\n"),
       HeadError::invalid_content_length},
      {"content-length sign", get_with("Content-Length: +5\r\n"),
       HeadError::invalid_content_length},
      {"content-length negative", get_with("Content-Length: -1\r\n"),
       HeadError::invalid_content_length},
      {"content-length list", get_with("Content-Length: 5, 5\r\n"),
       HeadError::invalid_content_length},
      {"content-length inner space", get_with("Content-Length: 1 2\r\n"),
       HeadError::invalid_content_length},
      {"content-length hex", get_with("Content-Length: 0x10\r\n"),
       HeadError::invalid_content_length},
      {"content-length 2^64 does not fit", get_with("Content-Length: 18446744073709551616\r\n"),
       HeadError::invalid_content_length},
      {"content-length of 21 digits", get_with("Content-Length: 100000000000000000000\r\n"),
       HeadError::invalid_content_length},
      {"content-length 18446744073709551614", get_with("Content-Length: 18446744073709551614\r\n"),
       HeadError::head_too_large},
      {"content-length 18446744073709551615", get_with("Content-Length: 18446744073709551615\r\n"),
       HeadError::head_too_large},
      {"two different content-lengths", get_with("Content-Length: 5\r\nContent-Length: 6\r\n"),
       HeadError::invalid_content_length},
      {"second content-length differs and is too large",
       get_with("Content-Length: 5\r\nContent-Length: 18446744073709551615\r\n"),
       HeadError::invalid_content_length},
      {"bad content-length reported before the head ends",
       "GET / HTTP/1.1\r\nContent-Length: x\r\n", HeadError::invalid_content_length},
      // transfer-encoding
      {"transfer-encoding in HTTP/1.0", get_with("Transfer-Encoding: chunked\r\n", "HTTP/1.0"),
       HeadError::unexpected_transfer_encoding},
      {"transfer-encoding in HTTP/1.0 before the head ends",
       "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", HeadError::unexpected_transfer_encoding},
      {"transfer-encoding gzip", get_with("Transfer-Encoding: gzip\r\n"),
       HeadError::invalid_transfer_encoding},
      {"chunked not last", get_with("Transfer-Encoding: chunked, gzip\r\n"),
       HeadError::invalid_transfer_encoding},
      {"trailing comma", get_with("Transfer-Encoding: chunked,\r\n"),
       HeadError::invalid_transfer_encoding},
      {"empty transfer-encoding", get_with("Transfer-Encoding:\r\n"),
       HeadError::invalid_transfer_encoding},
      {"later transfer-encoding field not chunked",
       get_with("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
       HeadError::invalid_transfer_encoding},
      {"chunked-like token", get_with("Transfer-Encoding: xchunked\r\n"),
       HeadError::invalid_transfer_encoding},
  };
}

// A separate empty fixture, since a suite is bound to one parameter type and these rows are
// ErrorRow.
class RequestHeadRejected : public testing::TestWithParam<ErrorRow> {};

// Reads only the status and the error, never the head, because a rejected input gives no usable
// head. For the same reason EXPECT is enough for both checks.
TEST_P(RequestHeadRejected, WithTheErrorKind) {
  const ErrorRow& row = GetParam();
  SCOPED_TRACE(row.what);
  const Parsed parsed = parse(row.input);
  EXPECT_EQ(parsed.result.status, ParseStatus::error);
  EXPECT_EQ(parsed.result.error, row.error);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestHeadRejected, testing::ValuesIn(error_rows()),
                         [](const auto& row) { return test::row_name(row.param.what); });

// ---------------------------------------------------------------------------------------------
// The buffered-size limit: a head must end within the first 417,792 bytes.

std::string incomplete_head_of_size(std::size_t size) {
  // This start is 23 bytes long: 16 for the request line and 7 for "X-Big: ". The size asked for
  // must be at least that, or the unsigned subtraction below wraps round to a huge count.
  std::string head = "GET / HTTP/1.1\r\nX-Big: ";
  // The filler goes into a value, not into a name or target, so neither of their length limits is
  // met first. The text stops inside that value, which leaves the head unfinished at whatever size
  // was asked for.
  head.append(size - head.size(), 'v');
  return head;
}

// Around the limit, however the bytes arrive: a head ending one byte past it is rejected even when
// it is given whole, since its first 417,792 bytes alone are already too large.
TEST(RequestHead, TheBufferLimitAdmitsAHeadEndingAtItAndNothingLonger) {
  struct Row {
    const char* what;
    std::string input;
    // The error is compared only when this is ParseStatus::error.
    ParseStatus status;
    HeadError error;
    std::size_t head_length;  // of a complete head
  };
  // The unit is the end of the head, not the size of the buffer. Filling to 417,788 bytes and
  // adding the 4-byte ending puts the end exactly at 417,792, which is accepted although body
  // bytes follow. Filling to 417,789 puts it at 417,793, one too many. An unfinished head waits at
  // 417,791 bytes but fails at 417,792, since whatever ends it would have to lie past the limit.
  const Row rows[] = {
      {"incomplete below the limit waits", incomplete_head_of_size(kMaxHeadBuffered - 1),
       ParseStatus::incomplete, HeadError::none, 0},
      {"incomplete at the limit is too large", incomplete_head_of_size(kMaxHeadBuffered),
       ParseStatus::error, HeadError::head_too_large, 0},
      {"ending at the limit is accepted",
       incomplete_head_of_size(kMaxHeadBuffered - 4) + "\r\n\r\ntrailing body bytes",
       ParseStatus::complete, HeadError::none, kMaxHeadBuffered},
      {"ending past the limit is too large even when whole",
       incomplete_head_of_size(kMaxHeadBuffered - 3) + "\r\n\r\n", ParseStatus::error,
       HeadError::head_too_large, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Parsed parsed = parse(row.input);
    EXPECT_EQ(parsed.result.status, row.status);
    if (row.status == ParseStatus::error) {
      EXPECT_EQ(parsed.result.error, row.error);
    }
    if (row.status == ParseStatus::complete) {
      // Checks the row itself before the parser's answer: the first empty line is found at
      // 417,788, and its 4 bytes bring the end to the limit. If the limit or the filler changed
      // without the row following, this fails instead of letting the test check some other size.
      ASSERT_EQ(row.input.find("\r\n\r\n") + 4, kMaxHeadBuffered);
      EXPECT_EQ(parsed.result.head_length, row.head_length);
    }
  }
}

// Faults are reported in the order of the bytes. The buffer is 10 bytes over the limit, but the
// third byte has already spoilt the method, so the size verdict must not replace invalid_method.
// This is also what keeps the verdict stable while a buffer grows, because the method fault was
// reported long before the limit came near.
TEST(RequestHead, EarlierErrorWinsOverTheBufferLimit) {
  std::string input = incomplete_head_of_size(kMaxHeadBuffered + 10);
  input[2] = '(';  // inside the method
  const Parsed parsed = parse(input);
  EXPECT_EQ(parsed.result.error, HeadError::invalid_method);
}

// ---------------------------------------------------------------------------------------------
// Incomplete inputs: nothing certain yet.

TEST(RequestHead, IncompleteInputsWait) {
  const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  // Several entries stop exactly where one more byte could decide: "GET / " waits while "GET /  "
  // is refused, and 100 whole fields wait while the first byte of another line is too many. The
  // longest target and the longest name wait as well, since the byte that follows may still be the
  // delimiter that ends them.
  std::vector<std::string> inputs = {
      "",
      "\r",
      "\r\n",
      "\n\r\n",
      "G",
      "GET",
      "GET ",
      "GET /",
      "GET / ",
      "GET / HTTP/1.",
      "GET / HTTP/1.1",
      "GET / HTTP/1.1\r",
      "GET / HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\nHost",
      "GET / HTTP/1.1\r\nHost:",
      "GET / HTTP/1.1\r\nHost: x",
      "GET / HTTP/1.1\r\nHost: x\r",
      "GET / HTTP/1.1\r\nHost: x\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\r",
      "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n",  // rejected only once the head has ended
      "GET / HTTP/1.1\r\n" + n_fields(100),
      "GET /" + std::string(kMaxTargetLength - 1, 'a'),
      "GET / HTTP/1.1\r\n" + std::string(kMaxFieldNameLength, 'n'),
  };
  // Adds the prefixes of 1 to 23 bytes. "PRI * HTTP/2.0" alone would be a wrong version, so the
  // parser has to hold back that verdict for as long as the bytes could still become the full
  // preface.
  for (std::size_t n = 1; n < preface.size(); ++n) inputs.push_back(preface.substr(0, n));
  for (const std::string& input : inputs) {
    const Parsed parsed = parse(input);
    // The input is cut to 60 bytes for the message, because the entries built at the limits run to
    // tens of thousands of bytes, and PrintToString makes the control characters visible.
    EXPECT_EQ(parsed.result.status, ParseStatus::incomplete)
        << testing::PrintToString(input.substr(0, 60)) << " -> "
        << head_error_description(parsed.result.error);
  }
}

// ---------------------------------------------------------------------------------------------
// "connection": persistence starts on for 1.1 and off for 1.0; each field in turn switches it off
// with a "close" token while on, and on with a "keep-alive" token while off.

struct ConnectionRow {
  const char* what;
  std::string fields;
  // Expected persistence when the same fields are sent with HTTP/1.1, where it starts on.
  bool keep_alive_11;
  // Expected persistence with HTTP/1.0, where it starts off.
  bool keep_alive_10;
};

void PrintTo(const ConnectionRow& row, std::ostream* os) { *os << row.what; }

class RequestHeadConnectionTokens : public testing::TestWithParam<ConnectionRow> {};

// Sends one set of fields under both versions, so a row shows how the starting state changes the
// outcome.
TEST_P(RequestHeadConnectionTokens, DecidePersistence) {
  const ConnectionRow& row = GetParam();
  for (const auto& [version, expected] :
       {std::pair{"HTTP/1.1", row.keep_alive_11}, std::pair{"HTTP/1.0", row.keep_alive_10}}) {
    // The request string is a temporary that is gone after this statement. That does no harm here
    // because only the status and the keep_alive flag are read below, not a view.
    const Parsed parsed = parse(get_with(row.fields, version));
    ASSERT_EQ(parsed.result.status, ParseStatus::complete);
    EXPECT_EQ(parsed.head->keep_alive, expected) << version << " " << row.fields;
  }
}

// With "close, keep-alive" in one field, HTTP/1.1 starts on, sees close and ends off; the
// keep-alive beside it is not applied. HTTP/1.0 starts off, sees keep-alive and ends on. Split
// into two fields, the second acts on the state left by the first, so both versions end on. Tokens
// match whole and without regard to case: "closed", "keep-alive-x" and a quoted close change
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestHeadConnectionTokens,
    testing::Values(
        ConnectionRow{"no connection field", "", true, false},
        ConnectionRow{"close", "Connection: close\r\n", false, false},
        ConnectionRow{"close in upper case", "Connection: CLOSE\r\n", false, false},
        ConnectionRow{"keep-alive", "Connection: keep-alive\r\n", true, true},
        ConnectionRow{"keep-alive in mixed case", "Connection: Keep-Alive\r\n", true, true},
        ConnectionRow{"close after another token", "Connection: upgrade, close\r\n", false, false},
        ConnectionRow{"close among spaced tokens", "Connection: upgrade ,\tclose\t, x\r\n", false,
                      false},
        ConnectionRow{"keep-alive after another token", "Connection: upgrade,keep-alive\r\n", true,
                      true},
        ConnectionRow{"closed is not close", "Connection: closed\r\n", true, false},
        ConnectionRow{"keep-alive-x is not keep-alive", "Connection: keep-alive-x\r\n", true,
                      false},
        ConnectionRow{"quoted close", "Connection: \"close\"\r\n", true, false},
        ConnectionRow{"empty field", "Connection:\r\n", true, false},
        ConnectionRow{"only commas", "Connection: ,,,\r\n", true, false},
        // both tokens in one field: only the one that applies in the current state counts
        ConnectionRow{"close then keep-alive in one field", "Connection: close, keep-alive\r\n",
                      false, true},
        ConnectionRow{"keep-alive then close in one field", "Connection: keep-alive, close\r\n",
                      false, true},
        // fields applied in turn
        ConnectionRow{"close field then keep-alive field",
                      "Connection: close\r\nConnection: keep-alive\r\n", true, true},
        ConnectionRow{"keep-alive field then close field",
                      "Connection: keep-alive\r\nConnection: close\r\n", false, false},
        ConnectionRow{"close field then other token", "Connection: close\r\nConnection: x\r\n",
                      false, false},
        ConnectionRow{"keep-alive field then other token",
                      "Connection: keep-alive\r\nConnection: x\r\n", true, true},
        ConnectionRow{"three fields in turn",
                      "connection: keep-alive\r\nCONNECTION: close\r\nConnection: keep-alive\r\n",
                      true, true},
        // another field's tokens do not count
        ConnectionRow{"other fields' tokens",
                      "Proxy-Connection: close\r\nKeep-Alive: timeout=5\r\n", true, false}),
    [](const auto& row) { return test::row_name(row.param.what); });

// ---------------------------------------------------------------------------------------------
// transfer-encoding and content-length, in arrival order.

struct FramingRow {
  const char* what;
  std::string fields;
  BodyFraming framing;
  // Stays 0 for a chunked body, even when a content-length came first and was read.
  std::uint64_t content_length;
  std::size_t field_count;  // content-length fields after a transfer-encoding are dropped
};

void PrintTo(const FramingRow& row, std::ostream* os) { *os << row.what; }

class RequestHeadFraming : public testing::TestWithParam<FramingRow> {};

// Only HTTP/1.1 is used, because a transfer-encoding in an HTTP/1.0 head is an error by itself.
// The field count is checked along with the framing, since it is what shows whether an ignored
// content-length was also removed from the list.
TEST_P(RequestHeadFraming, FollowsTheFieldsInArrivalOrder) {
  const FramingRow& row = GetParam();
  const Parsed parsed = parse(get_with(row.fields));
  ASSERT_EQ(parsed.result.status, ParseStatus::complete)
      << head_error_description(parsed.result.error);
  EXPECT_STREQ(framing_name(parsed.head->framing), framing_name(row.framing));
  EXPECT_EQ(parsed.head->content_length, row.content_length);
  EXPECT_EQ(parsed.head->field_count, row.field_count);
}

// Order decides what is kept. Content-Length 10 followed by chunked gives a chunked body with the
// length back at 0 and both fields in the list. The other way round, the content-length is dropped
// before it is judged, so "x" or 2^64 - 1 causes no error there. The last coding counts across
// fields, which is why gzip in one field and chunked in the next is accepted. Lengths 4, 4 and 04
// are equal as numbers and leave one field.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestHeadFraming,
    testing::Values(
        FramingRow{"no framing fields", "", BodyFraming::none, 0, 0},
        FramingRow{"content-length", "Content-Length: 10\r\n", BodyFraming::content_length, 10, 1},
        FramingRow{"chunked", "Transfer-Encoding: chunked\r\n", BodyFraming::chunked, 0, 1},
        FramingRow{"CHUNKED with trailing space", "Transfer-Encoding: CHUNKED \r\n",
                   BodyFraming::chunked, 0, 1},
        FramingRow{"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n",
                   BodyFraming::chunked, 0, 1},
        FramingRow{"gzip then chunked, spaced", "Transfer-Encoding: gzip ,\tchunked\r\n",
                   BodyFraming::chunked, 0, 1},
        FramingRow{"chunked in a second field",
                   "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                   BodyFraming::chunked, 0, 2},
        // content-length first: kept in the list, but the body is chunked
        FramingRow{"content-length then chunked",
                   "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", BodyFraming::chunked, 0,
                   2},
        // transfer-encoding first: content-length ignored and dropped, even a malformed one
        FramingRow{"chunked then content-length",
                   "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", BodyFraming::chunked, 0,
                   1},
        FramingRow{"chunked then malformed content-lengths",
                   "Transfer-Encoding: chunked\r\nContent-Length: x\r\nContent-Length: 2\r\n",
                   BodyFraming::chunked, 0, 1},
        FramingRow{"chunked then too large content-length",
                   "Transfer-Encoding: chunked\r\nContent-Length: 18446744073709551615\r\n",
                   BodyFraming::chunked, 0, 1},
        FramingRow{"repeated equal content-lengths",
                   "Content-Length: 4\r\nContent-Length: 4\r\nContent-Length: 04\r\n",
                   BodyFraming::content_length, 4, 1}),
    [](const auto& row) { return test::row_name(row.param.what); });

// A content-length is judged when its line ends; a transfer-encoding arriving later does not
// undo that verdict.
TEST(RequestHead, ContentLengthVerdictIsNotUndoneByALaterTransferEncoding) {
  // Three ways for a content-length to fail before the transfer-encoding is seen: not a number
  // here, then a number above the accepted maximum, then two values that differ. In the opposite
  // order the framing table accepts such fields without complaint.
  EXPECT_EQ(parse(get_with("Content-Length: x\r\nTransfer-Encoding: chunked\r\n")).result.error,
            HeadError::invalid_content_length);
  EXPECT_EQ(parse(get_with("Content-Length: 18446744073709551614\r\n"
                           "Transfer-Encoding: chunked\r\n"))
                .result.error,
            HeadError::head_too_large);
  EXPECT_EQ(parse(get_with("Content-Length: 1\r\nContent-Length: 2\r\n"
                           "Transfer-Encoding: chunked\r\n"))
                .result.error,
            HeadError::invalid_content_length);
}

// Two rules meet here. Any transfer-encoding, even one that is not chunked, makes later
// content-lengths ignored, so the "x" is never judged. The gzip coding is refused only when the
// head ends, because a later field could still add chunked. The reported error must therefore be
// the one about the encoding.
TEST(RequestHead, TransferEncodingNotChunkedStillIgnoresALaterContentLength) {
  EXPECT_EQ(parse(get_with("Transfer-Encoding: gzip\r\nContent-Length: x\r\n")).result.error,
            HeadError::invalid_transfer_encoding);
}

// ---------------------------------------------------------------------------------------------
// Re-parsing a growing buffer: incomplete until the verdict, then always the same verdict.

std::vector<std::string> growth_samples() {
  // Used whole by the next test and as raw material for the mutation test. Each sample must reach
  // a verdict by its last byte, since the next test asserts that. Some carry a body or a second
  // request, so prefixes that run past the end of the head are tried as well.
  return {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:45510\r\nConnection: keep-alive\r\n"
      "Accept-Language: en-US,en;q=0.9\r\n\r\n",
      "\r\n\nPOST /wsproxy HTTP/1.0\nContent-Length: 17\nConnection: keep-alive\nExpect: "
      "100-continue\n\n{\"host\":\"a.b\"}",
      "PUT /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nX-Obs: \x80\x81\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      // errors
      "GET / HTTP/1.2\r\n\r\n",
      "GET /a b HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nX: y\r\n\r\n",
      "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24),
      "PRI * HTTP/2.0\r\n\r\nSN\r\n\r\n",
  };
}

// Models a connection that reads a little, parses from the start and reads more. Each sample is
// parsed at every length from 0 to its full size. Once a prefix has a verdict, no longer prefix
// may go back to incomplete or report something different from the whole sample.
TEST(RequestHead, GrowingBufferNeverChangesItsVerdict) {
  for (const std::string& sample : growth_samples()) {
    const Parsed whole = parse(sample);
    // A sample that never reached a verdict would leave nothing to compare the prefixes with.
    ASSERT_NE(whole.result.status, ParseStatus::incomplete) << sample;
    bool decided = false;
    for (std::size_t n = 0; n <= sample.size(); ++n) {
      const std::string bytes = sample.substr(0, n);  // outlives the views into it
      const Parsed prefix = parse(bytes);
      if (prefix.result.status == ParseStatus::incomplete) {
        // Incomplete is allowed only before the first verdict; after it, an incomplete result
        // means the parser took its answer back.
        ASSERT_FALSE(decided) << "verdict withdrawn at " << n << " in " << sample;
        continue;
      }
      decided = true;
      ASSERT_EQ(prefix.result.status, whole.result.status) << n << " in " << sample;
      // The first error reported must also be the final one. The sample with content-lengths 1 and
      // 2 is refused as soon as the second line ends, and the rest of the head must not change the
      // reason.
      ASSERT_EQ(prefix.result.error, whole.result.error) << n << " in " << sample;
      // Compared for errors as well as for complete heads, so the length returned with an error
      // has to stay the same too.
      ASSERT_EQ(prefix.result.head_length, whole.result.head_length) << n << " in " << sample;
      if (prefix.result.status == ParseStatus::complete) {
        // A complete head is complete exactly when its last byte has arrived.
        EXPECT_EQ(n >= prefix.result.head_length, true);
        // The two heads point into different buffers, so these comparisons are of text, not of
        // addresses.
        EXPECT_EQ(prefix.head->method, whole.head->method);
        EXPECT_EQ(prefix.head->target, whole.head->target);
        EXPECT_EQ(prefix.head->field_count, whole.head->field_count);
        EXPECT_EQ(prefix.head->keep_alive, whole.head->keep_alive);
        EXPECT_EQ(prefix.head->framing, whole.head->framing);
        EXPECT_EQ(prefix.head->content_length, whole.head->content_length);
        EXPECT_EQ(prefix.head->expect_continue, whole.head->expect_continue);
      }
    }
    EXPECT_TRUE(decided);
    if (whole.result.status == ParseStatus::complete) {
      // One byte short must still be incomplete, which shows that head_length does not take in
      // bytes after the head. In the OPTIONS sample a second request follows, and counting any of
      // it would make this prefix complete. The subtraction cannot wrap, since a complete head has
      // at least one byte.
      EXPECT_EQ(parse(sample.substr(0, whole.result.head_length - 1)).result.status,
                ParseStatus::incomplete);
    }
  }
}

// The same property on seeded random mutations of the samples (the fuzz target checks it on
// whatever libFuzzer finds; this keeps a cheap version of it in every test run).
TEST(RequestHead, GrowingBufferNeverChangesItsVerdictOnMutatedHeads) {
  // The seed is fixed and the C++ standard defines the sequence mt19937 produces, so a failure
  // comes back on the next run. Taking remainders instead of using a standard distribution keeps
  // the choices the same across library implementations too.
  std::mt19937 random(20240611);
  // The literal has 32 written characters; the length of 33 also takes in its terminating NUL, so
  // NUL is among the bytes an edit can put in. The others are mostly delimiters, digits and
  // letters that matter to the grammar, which makes an edit more likely to hit a rule than a
  // random byte would be.
  const std::string alphabet("\r\n :,\t\x80\x7f/0123456789aAcCkK-HTP.*;", 33);
  const std::vector<std::string> samples = growth_samples();
  for (int round = 0; round < 600; ++round) {
    std::string sample = samples[random() % samples.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    // One to four edits. The check for an empty string guards the remainder below, which would
    // divide by zero if deletions had used up the sample.
    for (int e = 0; e < edits && !sample.empty(); ++e) {
      const std::size_t at = random() % sample.size();
      const char c = alphabet[random() % alphabet.size()];
      // Replace, insert or delete with about equal chance. An insertion goes before an existing
      // byte, so it never lands after the last one.
      switch (random() % 3) {
        case 0:
          sample[at] = c;
          break;
        case 1:
          sample.insert(sample.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          sample.erase(at, 1);
          break;
      }
    }
    // Unlike the fixed samples, a mutated one may still be incomplete as a whole, for instance
    // when its closing line end is damaged. That is not a failure by itself, but then a prefix
    // with a verdict fails the status comparison below.
    const Parsed whole = parse(sample);
    // Stops before the full size, because that length is the whole sample already parsed above.
    for (std::size_t n = 0; n < sample.size(); ++n) {
      const std::string bytes = sample.substr(0, n);
      const Parsed prefix = parse(bytes);
      if (prefix.result.status == ParseStatus::incomplete) continue;
      ASSERT_EQ(prefix.result.status, whole.result.status) << testing::PrintToString(sample);
      ASSERT_EQ(prefix.result.error, whole.result.error) << testing::PrintToString(sample);
      // The sample is printed escaped, so the control and high bytes that edits put in can be read
      // and copied into a fixed row.
      ASSERT_EQ(prefix.result.head_length, whole.result.head_length)
          << testing::PrintToString(sample);
    }
  }
}

// Every byte as the second byte of a method and of a field name: exactly the RFC 9110 tchars
// are accepted.
TEST(RequestHead, TokenBytesAreExactlyTheTchars) {
  const std::string extras = "!#$%&'*+-.^_`|~";
  // Counts in an int, since a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Where char is signed, bytes from 0x80 up become negative; signed or not, they fall outside
    // these ranges. NUL is not found in extras either, because find does not look at the
    // terminator.
    const bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       extras.find(c) != std::string::npos;
    // Appending a char keeps NUL as a real byte of the input. A space is left out of the checks
    // below: it ends the method "G", and the fault then lies in the target.
    const std::string method = std::string("G") + c + " / HTTP/1.1\r\n\r\n";
    const Parsed m = parse(method);
    if (tchar) {
      EXPECT_EQ(m.result.status, ParseStatus::complete) << b;
    } else if (c != ' ') {
      EXPECT_EQ(m.result.error, HeadError::invalid_method) << b;
    }
    // A colon is left out here for a similar reason: "X:: v" is a valid field named X whose value
    // begins with a colon.
    const std::string field = get_with(std::string("X") + c + ": v\r\n");
    const Parsed f = parse(field);
    if (tchar) {
      EXPECT_EQ(f.result.status, ParseStatus::complete) << b;
    } else if (c != ':') {
      EXPECT_EQ(f.result.error, HeadError::invalid_header) << b;
    }
  }
}

// Every byte inside a field value: VCHAR, SP, HTAB and obs-text are accepted, other controls not.
TEST(RequestHead, FieldValueBytes) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // These two take part in ending a line, so they would test line handling instead of the value
    // bytes. A bare CR in a value has its own row in the rejected table.
    if (c == '\r' || c == '\n') continue;
    // Works on the int, not the char, so 0x80 to 0xff compare as large numbers and count as
    // allowed even where char is signed.
    const bool allowed = b == '\t' || (b >= 0x20 && b != 0x7f);
    // Long enough for the 16-byte scan as well as the byte-wise tail.
    for (const std::size_t pad : {std::size_t{1}, std::size_t{20}}) {
      // Letters on both sides keep a space or tab from being trimmed away, so the byte really is
      // inside the value. The value is 3 bytes long with a pad of 1, and 41 bytes with the tested
      // byte at offset 20 with a pad of 20.
      const std::string input =
          get_with("X: " + std::string(pad, 'v') + c + std::string(pad, 'w') + "\r\n");
      const Parsed parsed = parse(input);
      EXPECT_EQ(parsed.result.status, allowed ? ParseStatus::complete : ParseStatus::error)
          << b << " pad " << pad;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The error table: every kind the connection knows how to answer is reached by some head of the
// rejected-heads table, so a kind added to kHeadErrors without a head that yields it fails here.
// The exact answers and console lines are checked on the wire (tests/wire/http_test.cpp).

TEST(RequestHead, EveryErrorKindIsReachedByARejectedHead) {
  const std::vector<ErrorRow> rows = error_rows();
  // Taken by reference on purpose: the checks below compare addresses of table entries, and a copy
  // would have an address of its own.
  for (const HeadErrorInfo& info : kHeadErrors) {
    SCOPED_TRACE(info.description);
    const bool reached = std::any_of(rows.begin(), rows.end(),
                                     [&](const ErrorRow& row) { return row.error == info.kind; });
    EXPECT_TRUE(reached) << "no rejected head yields this kind";
    EXPECT_FALSE(info.description.empty());
    // 0 stands for an entry without an HTTP status; otherwise only these three codes may appear,
    // so an entry with a new code has to be added here too.
    EXPECT_TRUE(info.status == 0 || info.status == 400 || info.status == 414 || info.status == 431);
    // The lookup must return this very entry, not merely an equal one. That also catches a kind
    // listed twice, since the lookup can return only one of the two.
    EXPECT_EQ(head_error_info(info.kind), &info);
    // Each kind has a description of its own, so a console line names its cause.
    for (const HeadErrorInfo& other : kHeadErrors) {
      if (&other != &info) {
        EXPECT_NE(other.description, info.description);
      }
    }
  }
  // Every kind a rejected head yields has its row, so it gets its answer and its line.
  for (const ErrorRow& row : rows) {
    // The reverse of the check above: a kind the parser can report but the table lacks would leave
    // nothing to look up.
    EXPECT_NE(head_error_info(row.error), nullptr) << row.what;
  }
  // HeadError::none has no entry, yet the two helpers accept it and give 0 and an empty text. The
  // failure messages in this file rely on that, as they ask for a description even when the result
  // was incomplete or complete and carries no error.
  EXPECT_EQ(head_error_info(HeadError::none), nullptr);
  EXPECT_EQ(head_error_status(HeadError::none), 0);
  EXPECT_TRUE(head_error_description(HeadError::none).empty());
}

}  // namespace
}  // namespace orvane::http
