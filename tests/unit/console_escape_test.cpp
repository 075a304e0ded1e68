// Escaping text a peer chose before it joins a console line: one event stays one line, and the
// terminal gets nothing but text.
#include "console/console_escape.hpp"

#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "orvane_helper/console.hpp"

namespace orvane::console {
namespace {

using namespace std::literals;

TEST(EscapeUnprintableTest, ShowsControlsAndBrokenUtf8AndKeepsText) {
  struct Case {
    const char* what;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", "example.org", "example.org"},
      {"empty", "", ""},
      {"printable ASCII, backslash kept", "a\\n b~!\"{}", "a\\n b~!\"{}"},
      {"forged line", "x\nClient connected on proxy port 8999\r\nz",
       "x\\nClient connected on proxy port 8999\\r\\nz"},
      {"tab", "a\tb", "a\\tb"},
      {"escape sequence", "\x1b[31mred", "\\u{1b}[31mred"},
      {"NUL", "127.0.0.3\0.elsewhere.example"sv, "127.0.0.3\\u{0}.elsewhere.example"},
      {"other C0", "\x01\x07\x08\x0b\x0c\x1f", "\\u{1}\\u{7}\\u{8}\\u{b}\\u{c}\\u{1f}"},
      {"DEL", "a\x7f", "a\\u{7f}"},
      {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "\\u{80}\\u{85}\\u{9b}\\u{9f}"},
      {"first printable after C1", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
      {"non-ASCII text",
       "b\xc3\xbc"
       "cher.\xe4\xbe\x8b.\xf0\x9f\x98\x80",
       "b\xc3\xbc"
       "cher.\xe4\xbe\x8b.\xf0\x9f\x98\x80"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", "\\xc0\\xc1\\xf5\\xff"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"truncated at the end", "ok\xe4\xbe", "ok\\xe4\\xbe"},
      {"truncated before ASCII",
       "\xe4\xbe"
       "a",
       "\\xe4\\xbea"},
      {"valid after broken", "\xff\xc3\xbc", "\\xff\xc3\xbc"},
      {"broken C1 form", "\xc2\n", "\\xc2\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escape_unprintable(c.in), c.out);
  }
}

// Whatever the bytes, the result holds no C0 control or DEL, and nothing that escaping would
// change again (no C1 control, no broken UTF-8).
TEST(EscapeUnprintableTest, EveryByteValueComesOutPrintable) {
  for (int first = 0; first < 256; ++first) {
    // These sit at the edges of the rules: 80 and bf bound the continuation bytes, and after c2,
    // 9f ends the C1 controls where a0 starts printable text.
    for (int second : {0x00, 0x0a, 0x41, 0x80, 0x9f, 0xa0, 0xbf, 0xc3, 0xff}) {
      // Braces make a string of these two chars; parentheses would read them as a count and a fill
      // character.
      std::string in{static_cast<char>(first), static_cast<char>(second)};
      std::string out = escape_unprintable(in);
      SCOPED_TRACE(out);
      // Where char is signed, bytes from 0x80 up would compare as negative and fail the check,
      // hence unsigned char.
      for (unsigned char c : out) EXPECT_FALSE(c < 0x20 || c == 0x7f) << static_cast<int>(c);
      EXPECT_EQ(escape_unprintable(out), out);
    }
  }
}

}  // namespace
}  // namespace orvane::console
