#include "console_line_check.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace orvane::test {
namespace {

using console::lines::Stream;

std::atomic<UnlistedLineReporter> reporter{nullptr};

const console::lines::Placeholder* placeholder(std::string_view name) {
  for (const auto& known : console::lines::kPlaceholders) {
    if (known.name == name) return &known;
  }
  return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `line` is `pattern` (a template, or the rest of one) with its placeholders filled.
bool matches(std::string_view pattern, std::string_view line) {
  const auto open = pattern.find('{');
  if (open == std::string_view::npos) return pattern == line;
  if (line.substr(0, open) != pattern.substr(0, open)) return false;
  line.remove_prefix(open);
  const auto close = pattern.find('}', open);
  if (close == std::string_view::npos) return false;
  const auto* kind = placeholder(pattern.substr(open + 1, close - open - 1));
  if (kind == nullptr) return false;
  const std::string_view rest = pattern.substr(close + 1);
  if (kind->number) {
    // As std::to_string writes it: no sign, no leading zero. No template has a digit right after
    // a number, so the digits end it.
    std::size_t digits = 0;
    while (digits < line.size() && is_digit(line[digits])) ++digits;
    if (digits == 0 || (digits > 1 && line[0] == '0')) return false;
    return matches(rest, line.substr(digits));
  }
  if (rest.empty()) return !line.empty();
  // Text runs to some occurrence of the fixed text after it; each is tried, so that text holding
  // that fixed text (a host with ": " in it) still matches.
  const std::string_view next_fixed = rest.substr(0, rest.find('{'));
  for (auto at = line.find(next_fixed, 1); at != std::string_view::npos;
       at = line.find(next_fixed, at + 1)) {
    if (matches(rest, line.substr(at))) return true;
  }
  return false;
}

}  // namespace

bool in_catalogue(Stream printed_on, std::string_view line) {
  for (const auto& entry : console::lines::kCatalogue) {
    if ((entry.stream == printed_on || entry.stream == Stream::either) &&
        matches(entry.text, line)) {
      return true;
    }
  }
  return false;
}

void set_unlisted_line_reporter(UnlistedLineReporter chosen) { reporter = chosen; }

void check_console_line(std::string_view origin, Stream printed_on, std::string_view line) {
  if (in_catalogue(printed_on, line)) return;
  if (auto report = reporter.load()) {
    report(origin, printed_on, line);
    return;
  }
  const std::string text(line);
  std::fprintf(stderr, "%.*s printed a line on %s that is in no catalogue entry: %s\n",
               static_cast<int>(origin.size()), origin.data(),
               printed_on == Stream::err ? "standard error" : "standard output", text.c_str());
}

}  // namespace orvane::test
