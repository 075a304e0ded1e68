// Names for the rows of parameterised tests, so CTest and GoogleTest print what a row is about
// ("ChunkedBodyRejected/SizeLineWithoutDigits") rather than its index or its bytes.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace orvane::test {

// A row's description as a test name: each word capitalised and joined, everything but letters
// and digits dropped; digits that a dropped character kept apart stay apart with an underscore
// ("HTTP/1.2" gives "HTTP1_2").
inline std::string row_name(std::string_view what) {
  std::string name;
  bool word_start = true;
  for (char raw : what) {
    const auto c = static_cast<unsigned char>(raw);
    if (!std::isalnum(c)) {
      word_start = true;
      continue;
    }
    if (word_start && !name.empty() && std::isdigit(c) &&
        std::isdigit(static_cast<unsigned char>(name.back()))) {
      name += '_';
    }
    name += word_start ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
    word_start = false;
  }
  return name.empty() ? "Empty" : name;
}

}  // namespace orvane::test
