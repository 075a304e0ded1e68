// DocumentGenerator: request bodies for the body reader's differential test, made from a seed so
// that a failure repeats. Mostly JSON objects, most of them with a "host" member among others
// (nested values, escapes, whitespace), then arrays and other values; almost half then get one to
// three small edits (an ASCII byte removed or replaced, a byte inserted between characters). They
// stay valid UTF-8, with no lone surrogate escape, small exponents, no byte-order mark and no NUL,
// so that the reference reader (ws_proxy_request_reference.hpp) and ours differ only where
// readers_should_agree says they may.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace orvane::test {

// Grows one string by appending: document() chooses an outer form, the form methods write its
// punctuation and names, and value() fills in the rest, calling itself for nested containers. An
// optional last step damages the finished text. Every choice draws from the single engine rng_, so
// a document depends on the seed and on all the draws before it. Adding, removing or reordering a
// draw therefore changes the documents that follow, and the tenth can be reached only by
// generating the first nine.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    whitespace(out);
    // One draw decides the form: 0 to 59 an object, 60 to 87 an array, 88 to 99 a value of any
    // kind, which may again be an object or array.
    const int form = pick(100);
    if (form < 60) {
      object_form(out);
    } else if (form < 88) {
      array_form(out);
    } else {
      value(out, 3);
    }
    whitespace(out);
    // The edits come after the closing whitespace, so they can also land in the space around the
    // value.
    if (chance(45)) {
      const int mutations = 1 + pick(3);
      for (int i = 0; i < mutations; ++i) mutate(out);
    }
    return out;
  }

 private:
  // Gives 0 to n - 1, both included; n must be at least 1, or the distribution's bounds would be
  // reversed. The standard fixes the engine's output but not how the distribution maps it, so a
  // seed may give other documents with another standard library.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  void whitespace(std::string& out) {
    static const char* const kSpaces[] = {"", "", "", " ", "  ", "\n", "\t", "\r\n", " \n\t "};
    // The argument of pick is the table's length written by hand, here and at the other literal
    // tables: a longer table needs a larger number, and a shorter one would be read past its end.
    out += kSpaces[pick(9)];
  }

  void object_form(std::string& out) {
    out += '{';
    const int members = pick(6);
    // The position may equal members, which adds the host as one more member at the end; -1
    // matches no position. With members 3, host_at 1 gives three members with the host second, and
    // host_at 3 gives four.
    const int host_at = chance(85) ? pick(members + 1) : -1;
    for (int i = 0; i <= members; ++i) {
      // Leaves before the comma is written, so the object does not end in a trailing one.
      if (i == members && i != host_at) break;
      if (i > 0) out += ',';
      whitespace(out);
      // The small extra chance produces duplicate host names, and now and then a host where none
      // was placed.
      if (i == host_at || chance(4)) {
        host_name(out);
        whitespace(out);
        out += ':';
        whitespace(out);
        if (chance(90)) {
          string_literal(out);
        } else {
          value(out, 2);
        }
      } else {
        other_name(out);
        whitespace(out);
        out += ':';
        whitespace(out);
        value(out, 4);
      }
      whitespace(out);
    }
    out += '}';
  }

  void array_form(std::string& out) {
    out += '[';
    // Six of the nine entries are 1, since an array is accepted only with exactly one element, a
    // string; the others supply empty and longer arrays.
    static const int kCounts[] = {1, 1, 1, 1, 1, 1, 0, 2, 3};
    const int elements = kCounts[pick(9)];
    for (int i = 0; i < elements; ++i) {
      if (i > 0) out += ',';
      whitespace(out);
      if (chance(85)) {
        string_literal(out);
      } else {
        value(out, 2);
      }
      whitespace(out);
    }
    out += ']';
  }

  void host_name(std::string& out) {
    // The plain spelling is repeated to weigh it at three in seven; the escaped ones decode to the
    // same name.
    static const char* const kNames[] = {
        R"("host")",
        R"("host")",
        R"("host")",
        R"("\u0068ost")",
        R"("hos\u0074")",
        R"("h\u006Fst")",
        R"("\u0068\u006f\u0073\u0074")",
    };
    out += kNames[pick(7)];
  }

  void other_name(std::string& out) {
    // Near misses: other letter case, a longer and a shorter name, an empty one, and one that
    // decodes to "host" followed by U+0000.
    static const char* const kNames[] = {
        R"("Host")", R"("HOST")", R"("hostname")", R"("hos")",
        R"("")",     R"("id")",   R"("opts")",     R"("h\u006Fst\u0000")",
    };
    if (chance(50)) {
      out += kNames[pick(8)];
    } else {
      string_literal(out);
    }
  }

  void value(std::string& out, int depth) {
    // At depth 0 only the six scalar kinds remain, which ends the recursion: a call with depth 3
    // nests at most three containers.
    const int kind = pick(depth > 0 ? 10 : 6);
    switch (kind) {
      case 0:
      case 1:
        string_literal(out);
        break;
      case 2:
      case 3:
        number(out);
        break;
      case 4:
        out += "true";
        break;
      case 5:
        out += chance(50) ? "false" : "null";
        break;
      case 6:
      case 7: {
        out += '[';
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          whitespace(out);
          value(out, depth - 1);
          whitespace(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          whitespace(out);
          // A host name at this level belongs to a nested object and must not be taken for the
          // outer one.
          if (chance(20)) {
            host_name(out);
          } else {
            string_literal(out);
          }
          whitespace(out);
          out += ':';
          whitespace(out);
          value(out, depth - 1);
          whitespace(out);
        }
        out += '}';
        break;
      }
    }
  }

  void number(std::string& out) {
    if (chance(30)) out += '-';
    if (chance(25)) {
      out += '0';
    } else {
      // A nonzero first digit, because JSON allows no leading zeros; up to eight more follow.
      out += static_cast<char>('1' + pick(9));
      const int digits = pick(9);
      for (int i = 0; i < digits; ++i) out += static_cast<char>('0' + pick(10));
    }
    if (chance(30)) {
      out += '.';
      // At least one digit, as JSON requires after the point.
      const int digits = 1 + pick(4);
      for (int i = 0; i < digits; ++i) out += static_cast<char>('0' + pick(10));
    }
    if (chance(25)) {
      out += chance(50) ? 'e' : 'E';
      if (chance(50)) out += chance(50) ? '+' : '-';
      out += static_cast<char>('0' + pick(10));  // one digit: the reference refuses overflow
    }
  }

  // Expects a Unicode scalar value; surrogates are not checked here. For example, 0xE9 takes the
  // two-byte branch and gives C3 A9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  void append_escape(std::string& out, std::uint32_t unit) {
    static const char kHexLower[] = "0123456789abcdef";
    static const char kHexUpper[] = "0123456789ABCDEF";
    const char* hex = chance(50) ? kHexLower : kHexUpper;
    out += "\\u";
    // Four digits, highest first, so unit must fit in 16 bits: 0xE9 becomes 00e9 or 00E9.
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 15];
  }

  std::uint32_t scalar_value() {
    // Picks the encoded length first, so that each of the four UTF-8 lengths is equally likely; a
    // uniform draw over all code points would give mostly four-byte ones.
    switch (pick(4)) {
      case 0:
        return 0x80 + static_cast<std::uint32_t>(pick(0x800 - 0x80));
      case 1: {
        const auto cp = 0x800 + static_cast<std::uint32_t>(pick(0x10000 - 0x800 - 0x800));
        // The draw covers 0x800 to 0xF7FF; the shift takes 0xD800 to 0xE000 and 0xF7FF to 0xFFFF.
        return cp < 0xD800 ? cp : cp + 0x800;  // step over the surrogates
      }
      case 2:
        return 0x10000 + static_cast<std::uint32_t>(pick(0x110000 - 0x10000));
      default:
        return static_cast<std::uint32_t>(pick(0x80));
    }
  }

  void string_literal(std::string& out) {
    out += '"';
    const int pieces = pick(8);
    for (int i = 0; i < pieces; ++i) {
      const int kind = pick(20);
      if (kind < 10) {
        // Printable ASCII, including the characters of an IPv4 address and a host name.
        static const char kText[] = "0123456789.abcdefxyz-_:ABC /{}[],'";
        // The subtraction keeps the array's terminating NUL out of the draw.
        out += kText[pick(static_cast<int>(sizeof kText) - 1)];
      } else if (kind < 13) {
        static const char* const kEscapes[] = {R"(\")", R"(\\)", R"(\/)", R"(\b)",
                                               R"(\f)", R"(\n)", R"(\r)", R"(\t)"};
        out += kEscapes[pick(8)];
      } else if (kind < 15) {
        const std::uint32_t cp = scalar_value();
        if (cp < 0x10000) {
          append_escape(out, cp);
        } else {
          // Above 0xFFFF an escape needs a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
          // upper ten bits give D83D and lower ten DE00.
          append_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
          append_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
      } else {
        const std::uint32_t cp = scalar_value();
        // Raw control characters, quotes and backslashes are left to the mutations.
        const std::uint32_t raw = cp < 0x20 ? cp + 0x20 : cp == '"' || cp == '\\' ? '#' : cp;
        append_utf8(out, raw);
      }
    }
    out += '"';
  }

  // One small edit that keeps the text valid UTF-8: only ASCII bytes are removed or replaced, and
  // bytes are inserted only between whole characters.
  void mutate(std::string& out) {
    static const char kAlphabet[] = "{}[]:,\"\\ /0123456789-+.eEtrufalsnxDd'\t\n\x01\x1f\x7f";
    // Drawn once for all attempts, and used for replacing as well as inserting.
    const char inserted = kAlphabet[pick(static_cast<int>(sizeof kAlphabet) - 1)];
    const auto is_ascii = [&](std::size_t i) { return static_cast<unsigned char>(out[i]) < 0x80; };
    const auto is_boundary = [&](std::size_t i) {
      // A byte of the form 10xxxxxx continues a character: in C3 A9, inserting before C3 is
      // allowed, before A9 not.
      return i == out.size() || (static_cast<unsigned char>(out[i]) & 0xC0) != 0x80;
    };
    // A position that does not suit the chosen edit is drawn again together with the edit; after
    // eight misses the text stays as it is.
    for (int attempt = 0; attempt < 8; ++attempt) {
      // The extra one allows an insertion at the very end and keeps the range valid when earlier
      // edits have emptied the text.
      const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(out.size()) + 1));
      switch (pick(3)) {
        case 0:
          if (at < out.size() && is_ascii(at)) {
            out.erase(at, 1);
            return;
          }
          break;
        case 1:
          if (at < out.size() && is_ascii(at)) {
            // The new byte may equal the old one, so a mutated document can come out unchanged.
            out[at] = inserted;
            return;
          }
          break;
        default:
          if (is_boundary(at)) {
            out.insert(at, 1, inserted);
            return;
          }
          break;
      }
    }
  }

  std::mt19937 rng_;
};

}  // namespace orvane::test
