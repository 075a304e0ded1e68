// Table-driven tests of ChunkedDecoder: accepted bodies with their data, chunk ends and end
// point; malformed framing; the extension and trailer limits at their boundaries; and feeding
// every body split at every byte (and byte by byte), which must change nothing.
#include "http/chunked_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "chunked_feed.hpp"
#include "row_name.hpp"

namespace orvane::http {
namespace {

using Status = ChunkedDecoder::Status;

using Outcome = test::ChunkedOutcome;
using test::describe;

// Feeds `stream` cut at the given offsets (ascending), the way a connection would
// (support/chunked_feed.hpp); every breach of the decoder's contract fails the test.
Outcome feed(std::string_view stream, const std::vector<std::size_t>& cuts) {
  // feed_chunked only collects what it finds wrong. Each breach is raised here as a non-fatal
  // failure, so the outcome still reaches the caller and its own checks run as well.
  std::vector<std::string> breaches;
  Outcome outcome = test::feed_chunked(stream, cuts, breaches);
  for (const std::string& breach : breaches) ADD_FAILURE() << breach;
  return outcome;
}

// No cuts means one piece. The split tests take this result as the reference that a cut stream
// must reproduce.
Outcome feed_whole(std::string_view stream) { return feed(stream, {}); }

// ---------------------------------------------------------------------------------------------

struct BodyRow {
  // Doubles as the source of the test's name through row_name, and gtest refuses duplicate names
  // within a suite, so keep each text distinct.
  const char* what;
  std::string stream;
  std::string data;
  std::size_t chunks;  // non-last chunks, i.e. chunk_end reports
  // Zero can serve as the marker because even the shortest accepted body, "0\n\n", ends at 3.
  std::size_t end;     // 0: the whole stream is the body
};

// gtest finds this by argument-dependent lookup and prints the label instead of its default dump
// of the struct.
void PrintTo(const BodyRow& row, std::ostream* os) { *os << row.what; }

// Built in place: g++ 12 at -O2 misreads `";" + std::string(...)` as overlapping copies.
std::string big_ext(std::size_t bytes) {
  // The count includes the semicolon: big_ext(3) is ";ee". It must be at least 1, since front() on
  // an empty string is undefined.
  std::string extension(bytes, 'e');
  extension.front() = ';';
  return extension;
}

std::vector<BodyRow> accepted_rows() {
  // Rows with a NUL byte pass an explicit length, because a plain literal would stop at the NUL: 3
  // bytes of size line, 6 of data, 2 of line end and 5 of last chunk make 16. The limit rows show
  // what is counted. Extension bytes include the semicolon but not the line end, and add up over
  // all chunks of a body. Trailer bytes include the field's own line end, hence the 5 taken off
  // for "X: " and CR LF, but not the blank line that closes the body.
  return {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", 1, 0},
      {"only the last chunk", "0\r\n\r\n", "", 0, 0},
      {"bare LF everywhere", "5\nhello\n0\n\n", "hello", 1, 0},
      {"mixed line ends", "5\r\nhello\n3\nabc\r\n0\n\r\n", "helloabc", 2, 0},
      {"hex sizes in both cases", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n",
       "0123456789abcdefghijk", 2, 0},
      {"leading zeros", "0005\r\nhello\r\n0000\r\n\r\n", "hello", 1, 0},
      {"data holds CR LF and any byte", std::string("6\r\n\r\n\0\xff\n\r\r\n0\r\n\r\n", 16),
       std::string("\r\n\0\xff\n\r", 6), 1, 0},
      {"extensions", "5;name=value;q=\"a;b\\\"\"\r\nhello\r\n0;last\r\n\r\n", "hello", 1, 0},
      {"whitespace before extension", "5 \t;a=b\r\nhello\r\n0 ;x\r\n\r\n", "hello", 1, 0},
      {"whitespace before line end", "5 \r\nhello\r\n0\t\r\n\r\n", "hello", 1, 0},
      {"extension ended by bare LF", "5;a\nhello\r\n0\r\n\r\n", "hello", 1, 0},
      {"trailers", "5\r\nhello\r\n0\r\nX-Checksum: abc\r\nEmpty:\r\nObs: \x80\xff\t.\r\n\r\n",
       "hello", 1, 0},
      {"trailers with bare LF", "0\nA: b\nC:d\n\n", "", 0, 0},
      {"next request follows", "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", "abc", 1, 13},
      {"next request follows bare LF end", "0\n\nGET", "", 0, 3},
      {"extensions just under the limit", "0" + big_ext(kMaxChunkExtensionBytes) + "\r\n\r\n", "",
       0, 0},
      {"extensions just under the limit over two chunks",
       "1" + big_ext(8000) + "\r\nx\r\n0" + big_ext(kMaxChunkExtensionBytes - 8000) + "\r\n\r\n",
       "x", 1, 0},
      {"trailer fields just under the limit",
       [] {
         std::string s = "0\r\n";
         // Exactly the permitted number of fields, each with an empty value; error_rows adds one
         // more to cross the limit.
         for (std::size_t i = 0; i < kMaxTrailerFields; ++i) {
           s += 'T';
           s += std::to_string(i);
           s += ":\r\n";
         }
         return s + "\r\n";
       }(),
       "", 0, 0},
      {"trailer bytes just under the limit",
       "0\r\nX: " + std::string(kMaxTrailerBytes - 5, 'v') + "\r\n\r\n", "", 0, 0},
  };
}

class ChunkedBodyAccepted : public testing::TestWithParam<BodyRow> {};

TEST_P(ChunkedBodyAccepted, YieldsDataChunkEndsAndEndPoint) {
  const BodyRow& row = GetParam();
  // The trace also labels failures that feed raises itself, which otherwise would not say which
  // row they belong to.
  SCOPED_TRACE(row.what);
  const Outcome outcome = feed_whole(row.stream);
  EXPECT_TRUE(outcome.done) << describe(outcome);
  EXPECT_EQ(outcome.data, row.data);
  EXPECT_EQ(outcome.chunk_ends.size(), row.chunks);
  EXPECT_EQ(outcome.end, row.end ? row.end : row.stream.size());
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkedBodyAccepted, testing::ValuesIn(accepted_rows()),
                         [](const auto& row) { return test::row_name(row.param.what); });

// ---------------------------------------------------------------------------------------------

struct ErrorRow {
  const char* what;
  std::string stream;
  std::size_t at;  // offset of the byte that makes the body malformed
};

void PrintTo(const ErrorRow& row, std::ostream* os) { *os << row.what; }

std::vector<ErrorRow> error_rows() {
  std::string too_many_fields = "0\r\n";
  for (std::size_t i = 0; i < kMaxTrailerFields; ++i) too_many_fields += "T:\r\n";
  // Taken before the surplus field is appended, so it is the offset of that field's first byte:
  // the error is expected as soon as the field begins, not at its line end.
  const std::size_t hundredth_field = too_many_fields.size();
  too_many_fields += "T:\r\n\r\n";

  // One byte more than the accepted row. The size digit is at offset 0 and the semicolon at 1, so
  // the first byte over the limit is at kMaxChunkExtensionBytes + 1.
  const std::string ext_at_limit = "0" + big_ext(kMaxChunkExtensionBytes + 1) + "\r\n\r\n";
  // Neither extension is too long alone; only their sum is, by one byte. The four bytes of line
  // ends follow the last 'e', which puts the offending byte at size() - 5.
  const std::string ext_over_two_chunks =
      "1" + big_ext(8000) + "\r\nx\r\n0" + big_ext(kMaxChunkExtensionBytes + 1 - 8000) + "\r\n\r\n";
  const std::string trailer_at_limit =
      "0\r\nX: " + std::string(kMaxTrailerBytes + 1 - 5, 'v') + "\r\n\r\n";

  // A lone CR is reported at the byte after it, since until then it may be half of a CR LF:
  // "5\rhello" fails at 2, not 1. The overflow row has 17 hex digits; 16 of them fill 64 bits, so
  // the one at offset 16 is too many. Data that overruns its size fails where the line end should
  // be: 3 bytes of size line plus 5 of data give offset 8.
  return {
      {"empty size line", "\r\n", 0},
      {"not hex", "g\r\n", 0},
      {"sign", "+5\r\nhello\r\n", 0},
      {"extension without size", ";a\r\n", 0},
      {"space inside the size", "5 5\r\nhello\r\n", 2},
      {"0x prefix", "0x5\r\nhello\r\n", 1},
      {"size overflows 64 bits", "10000000000000000\r\n", 16},
      {"CR without LF after size", "5\rhello\r\n", 2},
      {"CR without LF after extension", "5;a\rhello\r\n", 4},
      {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", 8},
      {"CR without LF after data", "5\r\nhello\rX", 9},
      {"next size line bad", "5\r\nhello\r\nz\r\n", 10},
      {"obs-fold in trailer", "0\r\nA: b\r\n c\r\n\r\n", 9},
      {"trailer without colon", "0\r\nAb\r\n\r\n", 5},
      {"space before trailer colon", "0\r\nA : b\r\n\r\n", 4},
      {"empty trailer name", "0\r\n: b\r\n\r\n", 3},
      {"control byte in trailer value", "0\r\nA: b\x01\r\n\r\n", 7},
      {"bare CR in trailer value", "0\r\nA: b\rc\r\n\r\n", 8},
      {"CR without LF at the end", "0\r\n\rX", 4},
      {"extension bytes at the limit", ext_at_limit, kMaxChunkExtensionBytes + 1},
      {"extension bytes at the limit over two chunks", ext_over_two_chunks,
       ext_over_two_chunks.size() - 5},
      {"100 trailer fields", too_many_fields, hundredth_field},
      {"trailer bytes at the limit", trailer_at_limit, 3 + kMaxTrailerBytes},
  };
}

class ChunkedBodyRejected : public testing::TestWithParam<ErrorRow> {};

TEST_P(ChunkedBodyRejected, AtTheOffendingByte) {
  const ErrorRow& row = GetParam();
  SCOPED_TRACE(row.what);
  const Outcome outcome = feed_whole(row.stream);
  EXPECT_TRUE(outcome.error) << describe(outcome);
  // For a rejected body, end is the offset of the offending byte rather than the end of a body.
  EXPECT_EQ(outcome.end, row.at);
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkedBodyRejected, testing::ValuesIn(error_rows()),
                         [](const auto& row) { return test::row_name(row.param.what); });

// ---------------------------------------------------------------------------------------------

TEST(ChunkedDecoder, IncompleteBodiesWantMore) {
  // Each input stops at a different point of the framing. Running out of bytes must be neither
  // success nor error, even after all the data of a chunk or one LF short of the end.
  const std::vector<std::string> inputs = {
      "",         "5",          "5\r",           "5\r\n",
      "5\r\nhel", "5\r\nhello", "5\r\nhello\r",  "5\r\nhello\r\n0",
      "0\r\n",    "0\r\n\r",    "0\r\nX: y\r\n", "ffffffffffffffff\r\n",
      "5;ext",
  };
  for (const std::string& input : inputs) {
    const Outcome outcome = feed_whole(input);
    EXPECT_FALSE(outcome.done) << testing::PrintToString(input);
    EXPECT_FALSE(outcome.error) << testing::PrintToString(input);
  }
}

TEST(ChunkedDecoder, DataIsHandedOutAsItArrivesAndChunkEndFollowsItsLineEnd) {
  ChunkedDecoder decoder;
  // Size a is ten bytes, of which four are here. Consumed counts the framing too: 3 for the size
  // line and 4 of data make 7.
  auto step = decoder.decode("a\r\n0123");
  EXPECT_EQ(step.status, Status::data);
  EXPECT_EQ(step.data, "0123");
  EXPECT_EQ(step.consumed, 7u);
  step = decoder.decode("");
  EXPECT_EQ(step.status, Status::need_more);
  EXPECT_EQ(step.consumed, 0u);
  // Completes the ten bytes. The CR is left unconsumed, so the caller has to offer it again, as
  // the next call does.
  step = decoder.decode("456789\r");
  EXPECT_EQ(step.status, Status::data);
  EXPECT_EQ(step.data, "456789");
  EXPECT_EQ(step.consumed, 6u);
  step = decoder.decode("\r");
  EXPECT_EQ(step.status, Status::need_more);
  EXPECT_EQ(step.consumed, 1u);
  // A chunk end is a step of its own: only the LF is taken, and the rest of the input must be
  // passed in again.
  step = decoder.decode("\n0\r\n\r\nnext");
  EXPECT_EQ(step.status, Status::chunk_end);
  EXPECT_EQ(step.consumed, 1u);
  step = decoder.decode("0\r\n\r\nnext");
  EXPECT_EQ(step.status, Status::done);
  EXPECT_EQ(step.consumed, 5u);
  EXPECT_TRUE(decoder.finished());
  // Once done, it stays done and takes nothing more.
  step = decoder.decode("next");
  EXPECT_EQ(step.status, Status::done);
  EXPECT_EQ(step.consumed, 0u);
}

TEST(ChunkedDecoder, ErrorIsFinal) {
  ChunkedDecoder decoder;
  EXPECT_EQ(decoder.decode("x").status, Status::error);
  // A body that would be accepted by a fresh decoder changes nothing after an error, and
  // finished() stays false because it stands for success alone.
  const auto step = decoder.decode("0\r\n\r\n");
  EXPECT_EQ(step.status, Status::error);
  EXPECT_EQ(step.consumed, 0u);
  EXPECT_FALSE(decoder.finished());
}

TEST(ChunkedDecoder, LargestChunkSizeIsAccepted) {
  ChunkedDecoder decoder;
  // Sixteen f digits are 2^64 - 1, the counterpart of the 17-digit row that must fail. Data must
  // flow without the remaining count wrapping.
  const auto step = decoder.decode("ffffffffffffffff\r\nabc");
  EXPECT_EQ(step.status, Status::data);
  EXPECT_EQ(step.data, "abc");
}

// ---------------------------------------------------------------------------------------------
// Splits: every sample, cut at every byte (and byte by byte), gives the same outcome.

std::vector<std::string> split_samples() {
  std::vector<std::string> samples;
  for (const BodyRow& row : accepted_rows()) {
    // A sample of n bytes is decoded more than n times, so the cost grows with the square of its
    // length. The rows with 8000-byte extensions drop out here; LimitsHoldAcrossSplits covers the
    // rejected ones with a few cuts.
    if (row.stream.size() < 600) samples.push_back(row.stream);
  }
  for (const ErrorRow& row : error_rows()) {
    if (row.stream.size() < 600) samples.push_back(row.stream);
  }
  samples.push_back(
      "1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n2\nAB\n10 ; x = \"y\"\r\n0123456789abcdef\r\n"
      "0\r\nTrailer-One: 1\r\ntrailer-two:\t2 \r\n\r\nPOST / HTTP/1.1\r\n\r\n");
  return samples;
}

TEST(ChunkedDecoder, EverySplitPointGivesTheSameOutcome) {
  for (const std::string& sample : split_samples()) {
    // Only sameness is checked here; whether the outcome is right is settled by the table tests.
    const Outcome whole = feed_whole(sample);
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
      const Outcome split = feed(sample, {cut});
      ASSERT_EQ(split, whole) << "cut " << cut << " of " << testing::PrintToString(sample)
                              << "\n split: " << describe(split) << "\n whole: " << describe(whole);
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < sample.size(); ++cut) every_byte.push_back(cut);
    const Outcome bytewise = feed(sample, every_byte);
    ASSERT_EQ(bytewise, whole) << "byte by byte: " << testing::PrintToString(sample);
  }
}

TEST(ChunkedDecoder, LimitsHoldAcrossSplits) {
  for (const ErrorRow& row : error_rows()) {
    const Outcome whole = feed_whole(row.stream);
    // The last two cuts fall just before and just after the offending byte, where a count lost
    // between calls would show. The first is spelled as size_t because the list needs a single
    // element type.
    for (std::size_t cut : {std::size_t{1}, row.stream.size() / 3, row.at, row.at + 1}) {
      if (cut > row.stream.size()) continue;
      EXPECT_EQ(feed(row.stream, {cut}), whole) << row.what << " cut " << cut;
    }
  }
}

// Seeded random well-formed bodies (sizes, extensions, trailers, CRLF or bare LF) cut at random
// points into up to four pieces: the data, the chunk count and the end point are known up front.
TEST(ChunkedDecoder, RandomBodiesDecodeAlikeHoweverTheyAreCut) {
  // The fixed seed repeats the same sequence, so a failing round comes back on the next run.
  std::mt19937 random(7);
  const auto line_end = [&random] { return random() % 4 == 0 ? std::string("\n") : "\r\n"; };
  for (int round = 0; round < 500; ++round) {
    std::string stream;
    std::string data;
    const std::size_t chunks = random() % 5;
    for (std::size_t c = 0; c < chunks; ++c) {
      std::string piece;
      // Never zero: a chunk of size 0 would be the last chunk and end the body early.
      const std::size_t size = 1 + random() % 40;
      for (std::size_t i = 0; i < size; ++i) piece += static_cast<char>(random() % 256);
      char hex[32];
      // Varies the spelling of the size: 26 becomes either "1a" or "01A".
      std::snprintf(hex, sizeof hex, random() % 2 ? "%zx" : "%03zX", size);
      stream += hex;
      if (random() % 3 == 0) stream += " ;ext=" + std::to_string(random() % 1000);
      stream += line_end() + piece + line_end();
      data += piece;
    }
    stream += "0";
    if (random() % 3 == 0) stream += ";last";
    stream += line_end();
    const std::size_t trailers = random() % 3;
    for (std::size_t t = 0; t < trailers; ++t) {
      stream += "T-" + std::to_string(t) + ": \tv" + std::to_string(random()) + line_end();
    }
    stream += line_end();
    // Noted before the next request is appended, as the decoder must stop short of it.
    const std::size_t body_end = stream.size();
    stream += "GET / HTTP/1.1\r\n\r\n";

    std::vector<std::size_t> cuts;
    const std::size_t n_cuts = random() % 4;
    // The extra 1 lets a cut fall at the very end. Duplicates are possible and kept; the sort
    // below gives feed the ascending order it requires.
    for (std::size_t i = 0; i < n_cuts; ++i) cuts.push_back(random() % (stream.size() + 1));
    std::sort(cuts.begin(), cuts.end());

    const Outcome outcome = feed(stream, cuts);
    ASSERT_TRUE(outcome.done) << testing::PrintToString(stream) << " " << describe(outcome);
    ASSERT_EQ(outcome.data, data);
    ASSERT_EQ(outcome.chunk_ends.size(), chunks);
    ASSERT_EQ(outcome.end, body_end);
    ASSERT_EQ(outcome, feed_whole(stream));
  }
}

}  // namespace
}  // namespace orvane::http
