// The well-formed UTF-8 rule that the body reader and the console share, against a decoder that
// judges code points instead of byte ranges: every lead byte, followed by every boundary of the
// byte ranges, whole and cut short.
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "ws_proxy_request_reference.hpp"

namespace orvane::text {
namespace {

// The edges of every range the rule distinguishes, and ASCII.
constexpr unsigned char kFollowers[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                        0x9F, 0xA0, 0xBF, 0xC0, 0xFF};

// Length of the one sequence the bytes start, by the reference decoder: the shortest prefix it
// accepts, since a lead byte is never well-formed alone.
std::size_t reference_length(const unsigned char* bytes, std::size_t size) {
  for (std::size_t length = 2; length <= size; ++length) {
    if (test::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes), length))) {
      return length;
    }
  }
  return 0;
}

TEST(Utf8, SequenceLengthAgreesWithADecoder) {
  int sequences = 0;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (const unsigned char b1 : kFollowers) {
      for (const unsigned char b2 : kFollowers) {
        for (const unsigned char b3 : kFollowers) {
          const unsigned char bytes[4] = {static_cast<unsigned char>(lead), b1, b2, b3};
          const std::size_t expected = reference_length(bytes, 4);
          ASSERT_EQ(utf8_sequence_length(bytes, bytes + 4), expected)
              << std::hex << lead << ' ' << int{b1} << ' ' << int{b2} << ' ' << int{b3};
          if (expected == 0) continue;
          ++sequences;
          // Cut short by the end of the bytes at hand, it is none.
          for (std::size_t size = 1; size < expected; ++size) {
            ASSERT_EQ(utf8_sequence_length(bytes, bytes + size), 0u) << std::hex << lead;
          }
          // What a reader that meets the cut finishes byte by byte: the same decision.
          const Utf8Lead info = utf8_lead(bytes[0]);
          EXPECT_EQ(info.continuations + 1u, expected);
          EXPECT_GE(bytes[1], info.low);
          EXPECT_LE(bytes[1], info.high);
        }
      }
    }
  }
  // Every lead from C2 to F4 starts some sequence here.
  EXPECT_GT(sequences, 0xF4 - 0xC2);
}

TEST(Utf8, AsciiAndLoneContinuationsStartNoSequence) {
  for (int b = 0; b < 0xC2; ++b) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(b), 0x80};
    EXPECT_EQ(utf8_sequence_length(bytes, bytes + 2), 0u) << b;
    EXPECT_EQ(utf8_lead(bytes[0]).continuations, 0) << b;
  }
}

}  // namespace
}  // namespace orvane::text
