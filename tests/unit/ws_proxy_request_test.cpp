// Which bodies of POST "/wsproxy" are accepted, with which host, and which are refused; and that
// the answer does not depend on how the body is split into chunks as it arrives.
//
// Every table row is read whole, one byte at a time and in random splits, and is also put to the
// oracle (the whole-buffer reader the incremental one replaced, kept in tests/support), so the
// tables also show that the set of accepted bodies has not changed, apart from the two limits.

#include "proxy_request/ws_proxy_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ws_proxy_request_documents.hpp"
#include "ws_proxy_request_feed.hpp"
#include "ws_proxy_request_oracle.hpp"
#include "ws_proxy_request_reference.hpp"

namespace orvane {
namespace {

using namespace std::string_literals;
using test::host_of;
using test::read_byte_by_byte;
using test::read_in_chunks;

struct Case {
  std::string body;
  std::optional<std::string> host;  // nullopt: the body must be refused
};

// The bytes as readable text for a failure message; long bodies are cut.
std::string printable(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  constexpr std::size_t kShown = 300;
  std::string out;
  for (unsigned char c : std::string_view(bytes).substr(0, kShown)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (bytes.size() > kShown) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string describe(const std::optional<std::string>& host) {
  return host ? "host " + printable(*host) : "refused";
}

// The seed a test's random splits start from: ORVANE_TEST_SEED when set (to rerun a failure with
// the seed it printed), or else one derived from the test's name. Each test has a seed of its own,
// so the splits it meets do not depend on which tests ran before it.
std::uint64_t seed_of_current_test() {
  if (const char* forced = std::getenv("ORVANE_TEST_SEED")) {
    return std::strtoull(forced, nullptr, 0);
  }
  return test::fnv1a(testing::UnitTest::GetInstance()->current_test_info()->name());
}

class WsProxyRequestTest : public testing::Test {
 protected:
  // The reader's answer for `body` read whole, one byte at a time and in `random_splits` random
  // splits must all be `expected`. Returns whether they were.
  bool reads_as(const std::string& body, const std::optional<std::string>& expected,
                int random_splits = 3) {
    bool all_agree = true;
    const auto check = [&](const std::string& how, const std::optional<WsProxyRequest>& parsed) {
      const std::optional<std::string> got = host_of(parsed);
      if (got != expected) {
        all_agree = false;
        ADD_FAILURE() << "read " << how << ": " << describe(got) << ", expected "
                      << describe(expected) << "\nbody: " << printable(body);
      }
    };
    check("whole", parse_ws_proxy_request(body));
    check("one byte at a time", read_byte_by_byte(body));
    for (int i = 0; i < random_splits; ++i) {
      check("in random split " + std::to_string(split_count_) + " of the test's seed " +
                std::to_string(test_seed_) + " (ORVANE_TEST_SEED=" + std::to_string(test_seed_) +
                " reruns it)",
            read_in_chunks(body, test::RandomSplit(test_seed_ + split_count_)));
      ++split_count_;
    }
    return all_agree;
  }

  void check_all(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE("body: " + printable(c.body));
      reads_as(c.body, c.host);
      const std::optional<std::string> oracle = oracle::expected_host(c.body);
      EXPECT_EQ(oracle, c.host) << "the oracle: " << describe(oracle);
    }
  }

 private:
  const std::uint64_t test_seed_ = seed_of_current_test();
  std::uint64_t split_count_ = 0;
};

const std::nullopt_t kRefused = std::nullopt;

TEST_F(WsProxyRequestTest, Shapes) {
  check_all({
      {R"({"host": "192.0.2.10"})", "192.0.2.10"},
      {R"({"host":""})", ""},
      {R"({"id": 7, "host": "192.0.2.10", "opts": [1, {"a": null}]})", "192.0.2.10"},
      {R"(["192.0.2.10"])", "192.0.2.10"},
      {"[ \"h\" ]", "h"},
      {" \t\r\n{ \"host\" : \"h\" } \n", "h"},
      {"{\"host\": \"h\"}\r\n\t ", "h"},
      {R"({"a": 1, "a": 2, "host": "h", "a": 3})", "h"},
      {R"({"Host": "x", "host": "h", "HOST": "y", "host ": "z", "hos": 1, "": 2})", "h"},
      {R"({"a": {"host": "x"}, "host": "h", "b": [{"host": "y"}]})", "h"},
      {R"({"host\u0000": "x", "host": "h"})", "h"},

      {"", kRefused},
      {" \t\r\n", kRefused},
      {R"("192.0.2.10")", kRefused},
      {"7", kRefused},
      {"true", kRefused},
      {"false", kRefused},
      {"null", kRefused},
      {"{}", kRefused},
      {R"({"Host": "192.0.2.10"})", kRefused},
      {R"({"HOST": "192.0.2.10"})", kRefused},
      {R"({"a": {"host": "x"}})", kRefused},
      {R"({"host": "192.0.2.10", "host": "192.0.2.10"})", kRefused},
      {R"({"host": "a", "\u0068ost": "b"})", kRefused},
      {R"({"host": "a", "b": 1, "host": 7})", kRefused},
      {R"({"host": null})", kRefused},
      {R"({"host": 8083})", kRefused},
      {R"({"host": true})", kRefused},
      {R"({"host": false})", kRefused},
      {R"({"host": []})", kRefused},
      {R"({"host": ["a"]})", kRefused},
      {R"({"host": {}})", kRefused},
      {R"({"host": {"host": "a"}})", kRefused},
      {"[]", kRefused},
      {"[ ]", kRefused},
      {R"(["192.0.2.10", "x"])", kRefused},
      {R"(["192.0.2.10",])", kRefused},
      {R"([7])", kRefused},
      {R"([null])", kRefused},
      {R"([["a"]])", kRefused},
      {R"([{"host": "a"}])", kRefused},
      {R"(["a")", kRefused},
      {"[", kRefused},
      {"{", kRefused},

      // Only one value, and nothing but whitespace after it.
      {R"({"host": "a"} {"host": "b"})", kRefused},
      {R"(["a"]["b"])", kRefused},
      {R"({"host": "a"}x)", kRefused},
      {R"({"host": "a"},)", kRefused},
      {R"({"host": "a"}})", kRefused},
      {"{\"host\": \"a\"}\0"s, kRefused},
      {"{\"host\": \"a\"}\f", kRefused},
      {"{\"host\": \"a\"}\v", kRefused},
      {"\v{\"host\": \"a\"}", kRefused},
      {"\xC2\xA0{\"host\": \"a\"}", kRefused},  // no-break space is not whitespace
      {"\xEF\xBB\xBF{\"host\": \"a\"}", kRefused},
      {"\xEF\xBB\xBF[\"a\"]", kRefused},
  });
}

TEST_F(WsProxyRequestTest, MalformedOuterSyntax) {
  check_all({
      {R"({"host": "a",})", kRefused},
      {R"({,"host": "a"})", kRefused},
      {R"({"host": "a",, "b": 1})", kRefused},
      {R"({"host" "a"})", kRefused},
      {R"({"host": "a"; "b": 1})", kRefused},
      {R"({"host":})", kRefused},
      {R"({"host")", kRefused},
      {R"({"host":)", kRefused},
      {R"({"host": "a")", kRefused},
      {R"({"host": "a)", kRefused},
      {R"({"host": "a"]})", kRefused},
      {R"(["a"})", kRefused},
      {R"({host: "a"})", kRefused},
      {R"({'host': 'a'})", kRefused},
      {R"({"host": 'a'})", kRefused},
      {R"(['a'])", kRefused},
      {R"({"host": "a"} // comment)", kRefused},
      {R"(/* comment */ {"host": "a"})", kRefused},
      {R"({"host": /* comment */ "a"})", kRefused},
      {R"({"host": "a" # comment
})",
       kRefused},
      {R"({1: "a", "host": "b"})", kRefused},
  });
}

TEST_F(WsProxyRequestTest, DecodesHostAndNames) {
  check_all({
      {R"({"host": "a\u00e9"})", "a\xC3\xA9"},
      {R"({"host": "\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {R"(["\u0041\u00E9\u20ac\uFFFF"])", "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {R"({"host": "\u0000"})", "\0"s},
      {R"({"host": "\uD83D\uDE00"})", "\xF0\x9F\x98\x80"},
      {R"({"host": "\ud83d\ude00x"})", "\xF0\x9F\x98\x80x"},
      {R"({"host": "\uD800\uDC00"})", "\xF0\x90\x80\x80"},
      {R"({"host": "\uDBFF\uDFFF"})", "\xF4\x8F\xBF\xBF"},
      {R"({"host": "\uD7FF\uE000"})", "\xED\x9F\xBF\xEE\x80\x80"},
      // Raw UTF-8 at the edges of each sequence length and around the surrogate range.
      {"{\"host\": \"\x7F\xC2\x80\xDF\xBF\"}", "\x7F\xC2\x80\xDF\xBF"},
      {"{\"host\": \"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\"}",
       "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"{\"host\": \"\xE2\x82\xAC \xF0\x9F\x98\x80\"}", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"[\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"]", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"[\"\xC3\xA9\\u00e9\xC3\xA9\"]", "\xC3\xA9\xC3\xA9\xC3\xA9"},

      // Names are compared after decoding.
      {R"({"\u0068ost": "192.0.2.10"})", "192.0.2.10"},
      {R"({"hos\u0074": "h"})", "h"},
      {R"({"\u0068\u006F\u0073\u0074": "h"})", "h"},
      {R"({"h\u006fst": "h", "Ho\u0073t": "x"})", "h"},
      {"{\"h\xC3\xB6st\": 1, \"host\": \"h\"}", "h"},
      {R"({"host\"": "x", "host": "h"})", "h"},
      {R"({"\u0068ost": "a", "host": "b"})", kRefused},
  });
}

TEST_F(WsProxyRequestTest, RefusesHostOrNameThatIsNotValidText) {
  // clang-format off
  const std::vector<std::string> bad_texts = {
      // Surrogate escapes without their partner.
      R"(\uD83D)", R"(\uD83Dx)", R"(\uD83D\uD83D)", R"(\uDE00)", R"(\uDE00\uD83D)",
      R"(\uD83D\n)", R"(\uD83D\u00e9)", R"(\uDBFF\uE000)", R"(\uD800\uDBFF)",
      // Raw bytes that are not UTF-8.
      "\xC0\x80",          // overlong U+0000
      "\xC1\xBF",          // overlong U+007F
      "\xE0\x80\x80",      // overlong
      "\xE0\x9F\xBF",      // overlong U+07FF
      "\xED\xA0\x80",      // U+D800 written in UTF-8
      "\xED\xBF\xBF",      // U+DFFF written in UTF-8
      "\xF0\x80\x80\x80",  // overlong
      "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",  // a lead byte no code point uses
      "\xFF", "\xFE", "\x80", "\xBF",
      "a\xC3", "\xE2\x82", "\xF0\x9F\x98",  // cut short by the closing quote
      "\xC3" "A", "\xE2\x82" "A", "\xF0\x9F\x98" "A", "\xC3\xC3\xA9",
      // Bad escapes.
      R"(\x41)", R"(\u12)", R"(\u12G4)", R"(\U0041)", R"(\')", R"(\a)", R"(\0)", R"(\ )",
      R"(\uD83D\u12)", R"(\uD83D\uDG00)",
      // Raw control characters.
      "\x01", "\x1F", "a\tb", "a\nb", "\r", "a\0b"s,
  };
  // clang-format on
  for (const std::string& text : bad_texts) {
    check_all({
        {"{\"host\": \"" + text + "\"}", kRefused},
        {"[\"" + text + "\"]", kRefused},
        {"{\"" + text + "\": 1, \"host\": \"h\"}", kRefused},
        {"{\"host\": \"h\", \"" + text + "\": 1}", kRefused},
    });
  }
  // Cut short inside the string or an escape.
  check_all({
      {R"({"host": "a\)", kRefused},
      {R"({"host": "\u00)", kRefused},
      {R"({"host": "\uD83D)", kRefused},
      {R"({"host": "\uD83D\)", kRefused},
      {R"({"host": "\uD83D\uDE0)", kRefused},
      {"{\"host\": \"\xF0\x9F", kRefused},
      {R"({"ho)", kRefused},
  });
}

TEST_F(WsProxyRequestTest, SkippedStringsAreNotDecoded) {
  check_all({
      {R"({"a": "\uD800", "host": "h"})", "h"},
      {R"({"a": "\uDE00\uD800", "host": "h"})", "h"},
      {R"({"host": "h", "a": ["\uDBFF", {"\uDC00": "\uD83D\u0041"}]})", "h"},
      {"{\"a\": \"\xFF\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80\", \"host\": \"h\"}", "h"},
      {"{\"a\": [\"\xC3\"], \"host\": \"h\"}", "h"},
      {"{\"a\": {\"\xFF\": \"\x80\"}, \"host\": \"h\"}", "h"},
      {R"({"a": "\"\\\/\b\f\n\r\t\u00aF\uFFFF", "host": "h"})", "h"},
      {R"({"a": "\u0000", "host": "h"})", "h"},

      // Escapes and raw characters are still checked.
      {R"({"a": "\x", "host": "h"})", kRefused},
      {R"({"a": "\u12", "host": "h"})", kRefused},
      {R"({"a": "\u12G4", "host": "h"})", kRefused},
      {R"({"a": "\uD800\u", "host": "h"})", kRefused},
      {R"({"a": "\'", "host": "h"})", kRefused},
      {"{\"a\": \"\x01\", \"host\": \"h\"}", kRefused},
      {"{\"a\": \"\x1F\", \"host\": \"h\"}", kRefused},
      {"{\"a\": \"a\nb\", \"host\": \"h\"}", kRefused},
      {"{\"a\": \"a\0b\", \"host\": \"h\"}"s, kRefused},
      {"{\"a\": {\"\t\": 1}, \"host\": \"h\"}", kRefused},
      {R"({"host": "h", "a": "b)", kRefused},
      {R"({"host": "h", "a": "b\)", kRefused},
      {R"({"host": "h", "a": "\u00)", kRefused},
  });
}

TEST_F(WsProxyRequestTest, SkippedValuesMustBeWellFormed) {
  const auto with_skipped = [](const std::string& value) {
    return "{\"x\": " + value + ", \"host\": \"h\"}";
  };
  // clang-format off
  const std::vector<std::string> good = {
      "0", "-0", "7", "-7", "1.5", "-0.25", "10", "1e5", "1E5", "1e+5", "1e-5", "1.5E-05",
      "0.0e0", "-0.0E-0", "123456789012345678901234567890", "1e999", "-1e-999",
      "true", "false", "null", R"("")", R"("x")",
      "[]", "{}", "[[]]", R"({"a": {}})", R"([1, -2.5e+3, true, false, null, "x", {}, []])",
      R"({"a": {"b": [1, {"c": null}]}, "a": 2})",
      " [ 1 , { \"b\" : null } ,\t[ ] ]\n",
  };
  const std::vector<std::string> bad = {
      // Numbers.
      "01", "-01", "00", "+1", ".5", "1.", "1.e5", "1e", "1e+", "1E-", "-", "--1", "- 1", "0x10",
      "1_000", "1.5.5", "1e5e5", "0.-1", "1ee5", "Infinity", "-Infinity", "NaN", "-NaN",
      // Literals.
      "True", "FALSE", "Null", "nul", "tru", "fals", "truee", "nulll", "undefined", "t",
      // Containers.
      "[1,]", "[,1]", "[1,,2]", "[1 2]", R"({"a": 1,})", R"({,"a": 1})", R"({"a": 1 "b": 2})",
      R"({"a" 1})", R"({"a":})", "{a: 1}", "{'a': 1}", "['a']", "{1: 2}", "{null: 2}", "[}", "{]",
      R"([{"a": 1]})", R"({"a": [1}])", "[1 /* c */]", "[1] // c", "",
      // Strings.
      R"('a')", R"("a)",
  };
  // clang-format on
  for (const std::string& value : good) {
    SCOPED_TRACE("skipped value: " + printable(value));
    check_all({{with_skipped(value), "h"}, {"{\"host\": \"h\", \"x\": " + value + "}", "h"}});
  }
  for (const std::string& value : bad) {
    SCOPED_TRACE("skipped value: " + printable(value));
    check_all(
        {{with_skipped(value), kRefused}, {"{\"host\": \"h\", \"x\": " + value + "}", kRefused}});
  }
  // A value that is not closed before the body ends.
  check_all({
      {R"({"host": "h", "x": [1, 2)", kRefused},
      {R"({"host": "h", "x": {"a": 1)", kRefused},
      {R"({"host": "h", "x": {"a")", kRefused},
      {R"({"host": "h", "x": 12)", kRefused},
      {R"({"host": "h", "x": tr)", kRefused},
      {R"({"host": "h", "x": )", kRefused},
  });
}

// Each cut is copied into a buffer of exactly its size, so that under AddressSanitizer any read
// past the end of the body, where a sequence, an escape or a literal is cut short, is reported.
// No prefix of an accepted body may be refused before the body ends: refused() promises that no
// continuation is accepted.
TEST_F(WsProxyRequestTest, RefusesEveryCutOfABody) {
  const std::vector<std::string> bodies = {
      "{\"a\": [true, false, null, -1.5e+3, 0, \"\\uD800\\n\xF0\x9F\x98\x80\"], "
      "\"host\": \"\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9\\uD83D\\uDE00\\u00e9\\t\", "
      "\"\\u0062\": {\"c\": {}}}",
      "[\"\xF4\x8F\xBF\xBF\\ud83d\\ude00\"]",
  };
  for (const std::string& body : bodies) {
    ASSERT_TRUE(parse_ws_proxy_request(body).has_value()) << printable(body);
    for (std::size_t length = 0; length < body.size(); ++length) {
      const std::unique_ptr<char[]> cut(new char[length]);
      std::memcpy(cut.get(), body.data(), length);
      const std::string_view prefix(cut.get(), length);
      EXPECT_FALSE(parse_ws_proxy_request(prefix).has_value()) << printable(body.substr(0, length));
      EXPECT_FALSE(read_byte_by_byte(prefix).has_value()) << printable(body.substr(0, length));
      WsProxyRequestReader reader;
      reader.feed(prefix);
      EXPECT_FALSE(reader.refused()) << printable(body.substr(0, length));
    }
  }
}

// Once refused, the reader ignores what follows, keeps nothing and answers nullopt, also when the
// rest would make a valid body of what came before.
TEST_F(WsProxyRequestTest, RefusalIsFinal) {
  for (const std::string_view bad_start : {"x", "{\"host\": 7", "[\"a\",", "{\"a\": 01"}) {
    SCOPED_TRACE(std::string(bad_start));
    WsProxyRequestReader reader;
    reader.feed(bad_start);
    EXPECT_TRUE(reader.refused());
    reader.feed("{\"host\": \"h\"}");
    EXPECT_TRUE(reader.refused());
    EXPECT_FALSE(reader.finish().has_value());
  }
  WsProxyRequestReader reader;
  reader.feed("{\"host\": \"h\"}");
  EXPECT_FALSE(reader.refused());
  reader.feed(" \r\n");
  EXPECT_FALSE(reader.refused());
  reader.feed("");
  reader.feed("x");
  EXPECT_TRUE(reader.refused());
  EXPECT_FALSE(reader.finish().has_value());
}

TEST_F(WsProxyRequestTest, FinishSpendsTheReader) {
  WsProxyRequestReader reader;
  reader.feed(R"({"host": "h"})");
  const std::optional<WsProxyRequest> request = reader.finish();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->host, "h");
  EXPECT_TRUE(reader.refused());
  EXPECT_FALSE(reader.finish().has_value());
}

// The host is limited by its decoded length in bytes: escapes are counted after decoding, as the
// UTF-8 bytes they stand for.
TEST_F(WsProxyRequestTest, RefusesAHostLongerThanTheLimit) {
  static_assert(kMaxHostLength >= 255, "every host name and address literal must fit");
  const std::string at_limit(kMaxHostLength, 'a');
  const std::string over_limit(kMaxHostLength + 1, 'a');
  std::string escaped_at_limit;  // 6 body bytes per host byte
  for (std::size_t i = 0; i < kMaxHostLength; ++i) escaped_at_limit += "\\u0061";
  // "\u00e9" and "é" are 2 host bytes each; "\ud83d\ude00" is 4.
  std::string two_byte_at_limit;
  for (std::size_t i = 0; i < kMaxHostLength / 2; ++i) two_byte_at_limit += "\\u00e9";
  std::string raw_two_byte_at_limit;
  for (std::size_t i = 0; i < kMaxHostLength / 2; ++i) raw_two_byte_at_limit += "\xC3\xA9";
  std::string four_byte_at_limit;
  for (std::size_t i = 0; i < kMaxHostLength / 4; ++i) four_byte_at_limit += "\\ud83d\\ude00";
  std::string decoded_two_byte, decoded_four_byte;
  for (std::size_t i = 0; i < kMaxHostLength / 2; ++i) decoded_two_byte += "\xC3\xA9";
  for (std::size_t i = 0; i < kMaxHostLength / 4; ++i) decoded_four_byte += "\xF0\x9F\x98\x80";
  static_assert(kMaxHostLength % 4 == 0);

  check_all({
      {"{\"host\": \"" + at_limit + "\"}", at_limit},
      {"[\"" + at_limit + "\"]", at_limit},
      {"{\"host\": \"" + escaped_at_limit + "\"}", at_limit},
      {"{\"host\": \"" + two_byte_at_limit + "\"}", decoded_two_byte},
      {"{\"host\": \"" + raw_two_byte_at_limit + "\"}", decoded_two_byte},
      {"[\"" + four_byte_at_limit + "\"]", decoded_four_byte},
      // Other members and their names do not count, whatever their length.
      {"{\"" + over_limit + "\": \"" + over_limit + "\", \"host\": \"" + at_limit + "\"}",
       at_limit},

      {"{\"host\": \"" + over_limit + "\"}", kRefused},
      {"[\"" + over_limit + "\"]", kRefused},
      {"{\"host\": \"" + escaped_at_limit + "\\u0061\"}", kRefused},
      {"{\"host\": \"" + escaped_at_limit + "\\n\"}", kRefused},
      {"{\"host\": \"" + two_byte_at_limit + "a\"}", kRefused},
      {"{\"host\": \"" + raw_two_byte_at_limit + "\xC3\xA9\"}", kRefused},
      // The last character would cross the limit.
      {"{\"host\": \"" + std::string(kMaxHostLength - 2, 'a') + "\\ud83d\\ude00\"}", kRefused},
      {"{\"host\": \"" + std::string(kMaxHostLength - 2, 'a') + "\xF0\x9F\x98\x80\"}", kRefused},
      {"{\"host\": \"" + std::string(kMaxHostLength - 1, 'a') + "\xC3\xA9\"}", kRefused},
      {"{\"a\": 1, \"host\": \"" + std::string(10 * kMaxHostLength, 'a') + "\", \"b\": 2}",
       kRefused},
  });

  // Refused as soon as the host passes the limit, before the body ends.
  WsProxyRequestReader reader;
  reader.feed("{\"host\": \"" + at_limit);
  EXPECT_FALSE(reader.refused());
  reader.feed("a");
  EXPECT_TRUE(reader.refused());
}

// Skipping must not recurse per level: a deep body would overflow the call stack of a worker
// thread. Nesting is counted from the outer object, as level 1, and includes an empty innermost
// container.
TEST_F(WsProxyRequestTest, SkipsValuesNestedUpToTheLimit) {
  static_assert(kMaxNestingDepth >= 10'000, "far above the 1,000 levels pages may send");
  for (const std::size_t depth : {std::size_t{2}, std::size_t{1'000}, kMaxNestingDepth}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const std::size_t inner = depth - 1;  // the levels inside the member's value
    std::string arrays = std::string(inner, '[') + std::string(inner, ']');
    std::string objects;
    for (std::size_t i = 0; i < inner; ++i) objects += "{\"a\":";
    objects += "1";
    objects += std::string(inner, '}');
    // Mixed: every level holds an element or member before the nested one, so the closer of each
    // level must match the kind opened there.
    std::string mixed;
    for (std::size_t i = 0; i < inner; ++i) mixed += (i % 2 == 0) ? "[0," : "{\"k\":null,\"a\":";
    mixed += "null";
    for (std::size_t i = inner; i-- > 0;) mixed += (i % 2 == 0) ? ",1]" : ",\"z\":2}";

    check_all({
        {"{\"opts\": " + arrays + ", \"host\": \"h\"}", "h"},
        {"{\"host\": \"h\", \"opts\": " + objects + "}", "h"},
        {"{\"opts\": " + mixed + ", \"host\": \"h\"}", "h"},
        {"{\"opts\": " + std::string(inner - 1, '[') + "{}" + std::string(inner - 1, ']') +
             ", \"host\": \"h\"}",
         "h"},
        // Unbalanced: one closer short, one too many, or the wrong kind at the innermost level.
        {"{\"opts\": " + arrays.substr(0, arrays.size() - 1) + ", \"host\": \"h\"}", kRefused},
        {"{\"opts\": " + arrays + "], \"host\": \"h\"}", kRefused},
        {"{\"host\": \"h\", \"opts\": " + objects.substr(0, objects.size() - 1) + "}", kRefused},
        {"{\"host\": \"h\", \"opts\": " + std::string(inner, '[') + "0}" +
             std::string(inner - 1, ']') + "}",
         kRefused},
        {"{\"opts\": " + std::string(inner, '[') + std::string(inner, ']'), kRefused},
    });
  }

  // One level more is refused, whether the innermost container is empty or not, and so is a
  // million levels, as soon as the limit is passed.
  const std::size_t over = kMaxNestingDepth;  // levels inside the member's value: one too many
  check_all({
      {"{\"opts\": " + std::string(over, '[') + std::string(over, ']') + ", \"host\": \"h\"}",
       kRefused},
      {"{\"opts\": " + std::string(over - 1, '[') + "{}" + std::string(over - 1, ']') +
           ", \"host\": \"h\"}",
       kRefused},
      {"{\"host\": \"h\", \"opts\": " + std::string(over - 1, '[') + "[0]" +
           std::string(over - 1, ']') + "}",
       kRefused},
  });
  WsProxyRequestReader reader;
  reader.feed("{\"opts\": " + std::string(over, '['));
  EXPECT_TRUE(reader.refused());
  const std::string million = "{\"opts\": " + std::string(1'000'000, '[');
  EXPECT_FALSE(
      parse_ws_proxy_request(million + std::string(1'000'000, ']') + ", \"host\": \"h\"}"));
}

// Feeding a large body one byte at a time reads each byte once: a megabyte of skipped values and
// a megabyte of whitespace.
TEST_F(WsProxyRequestTest, ReadsALargeBodyOneByteAtATime) {
  std::string body = "{\"pad\": [";
  while (body.size() < 1'000'000) body += R"({"k": "v\u00e9", "n": -12.5e3, "b": [true, null]}, )";
  body += "0], \"host\": \"192.0.2.10\"}";
  body += std::string(1'000'000, ' ');
  EXPECT_TRUE(reads_as(body, "192.0.2.10", /*random_splits=*/1));
}

// ---------------------------------------------------------------------------------------------
// Differential test against a well-kept strict reader, on generated documents.
//
// The reference reader checks UTF-8 and surrogate pairing inside every string, where ours checks
// only decoded strings; it also refuses numbers out of double range, skips a leading byte-order
// mark and stops at a raw NUL byte. Documents are generated so that these differences cannot
// arise: valid UTF-8 only, no lone surrogate escapes, small exponents, no BOM, no NUL. The few
// that a mutation still brings near one of them are left out of the comparison
// (test::readers_should_agree).

// Each generated document is read whole, one byte at a time and in random splits, and compared
// with nlohmann-json (where the two readers are meant to agree) and with the oracle (always).
TEST_F(WsProxyRequestTest, AgreesWithReferenceReaderOnGeneratedDocuments) {
  constexpr int kDocuments = 20'000;
  test::DocumentGenerator generator(20240611);
  int compared = 0;
  int accepted = 0;
  int mismatches = 0;
  for (int i = 0; i < kDocuments && mismatches < 10; ++i) {
    const std::string text = generator.document();
    const std::optional<std::string> oracle = oracle::expected_host(text);
    if (!reads_as(text, oracle, /*random_splits=*/2)) ++mismatches;
    if (!test::readers_should_agree(text)) continue;
    ++compared;
    const std::optional<std::string> expected = test::reference_host(text);
    const std::optional<WsProxyRequest> parsed = parse_ws_proxy_request(text);
    const bool agree =
        expected.has_value() == parsed.has_value() && (!expected || *expected == parsed->host);
    if (!agree) {
      ++mismatches;
      ADD_FAILURE() << "document: " << printable(text)
                    << "\nreference: " << (expected ? "host " + printable(*expected) : "refused")
                    << "\nours: " << (parsed ? "host " + printable(parsed->host) : "refused");
    }
    if (expected) ++accepted;
  }
  // The generator must keep both outcomes well represented, or the comparison proves little.
  EXPECT_GE(compared, kDocuments * 95 / 100);
  EXPECT_GE(accepted, compared / 4);
  EXPECT_GE(compared - accepted, compared / 4);
}

// Hosts around the length limit, written with every kind of character and escape, so that the
// limit is met at every place of a multi-byte character, escaped or raw, and in every split.
TEST_F(WsProxyRequestTest, AgreesWithOracleAtTheHostLimit) {
  std::mt19937 rng(7);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  struct Piece {
    std::string_view text;
    std::size_t decoded;  // bytes of host it stands for
  };
  static const Piece kPieces[] = {
      {"a", 1},
      {"7", 1},
      {".", 1},
      {":", 1},
      {R"(\u0061)", 1},
      {R"(\n)", 1},
      {R"(\/)", 1},
      {"\xC3\xA9", 2},
      {R"(\u00e9)", 2},
      {"\xE2\x82\xAC", 3},
      {R"(\u20AC)", 3},
      {"\xF0\x9F\x98\x80", 4},
      {R"(\uD83D\uDE00)", 4},
  };
  const int pieces = static_cast<int>(std::size(kPieces));
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    std::string host;
    // About kMaxHostLength bytes of host, give or take a few characters.
    const std::size_t target = kMaxHostLength - 12 + static_cast<std::size_t>(pick(24));
    std::size_t decoded = 0;
    while (decoded < target) {
      const Piece& piece = kPieces[pick(pieces)];
      host += piece.text;
      decoded += piece.decoded;
    }
    const std::string body =
        pick(2) == 0 ? "[\"" + host + "\"]" : "{\"a\": [1], \"host\": \"" + host + "\"}";
    const std::optional<std::string> expected = oracle::expected_host(body);
    ASSERT_EQ(oracle::read_whole_body(body).host->size(), decoded);
    EXPECT_EQ(expected.has_value(), decoded <= kMaxHostLength);
    (expected ? accepted : refused)++;
    reads_as(body, expected, /*random_splits=*/2);
  }
  EXPECT_GE(accepted, 100);
  EXPECT_GE(refused, 100);
}

#ifdef ORVANE_FUZZ_CORPUS_DIR
// The committed fuzz corpus: bodies a fuzzer found worth keeping, many refused, many deliberately
// odd. Each is read whole, one byte at a time and in random splits, and compared with the oracle.
TEST_F(WsProxyRequestTest, AgreesWithOracleOnFuzzCorpus) {
  const std::filesystem::path corpus = ORVANE_FUZZ_CORPUS_DIR "/ws_proxy_request";
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  int files = 0;
  int accepted = 0;
  int mismatches = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    const std::optional<std::string> expected = oracle::expected_host(body);
    if (!reads_as(body, expected, /*random_splits=*/4) && ++mismatches >= 10) break;
    ++files;
    if (expected) ++accepted;
  }
  // Most of the corpus is refused; the accepted few still show that the comparison is not idle.
  EXPECT_GE(files, 1000);
  EXPECT_GE(accepted, 10);
}
#endif

}  // namespace
}  // namespace orvane
