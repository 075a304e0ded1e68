// Lists the catalogue of console lines (console/lines.hpp) for the install checks, one line each:
// the stream (stdout, stderr or either), a tab, the function that composes it, a tab, and the line
// as the manual page shows it, each placeholder in its shown form (N, U, H:8083, REASON, ...).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/lines.hpp"

namespace {

using orvane::console::lines::Stream;

std::string_view stream_name(Stream stream) {
  switch (stream) {
    case Stream::out:
      return "stdout";
    case Stream::err:
      return "stderr";
    case Stream::either:
      break;
  }
  return "either";
}

// The line as the manual page shows it.
std::string shown(std::string_view text) {
  return orvane::console::lines::compose(text, [text](std::string_view name) {
    for (const auto& placeholder : orvane::console::lines::kPlaceholders) {
      if (placeholder.name == name) return placeholder.shown;
    }
    std::fprintf(stderr, "unknown placeholder {%.*s} in \"%.*s\"\n", static_cast<int>(name.size()),
                 name.data(), static_cast<int>(text.size()), text.data());
    std::exit(1);
  });
}

}  // namespace

int main() {
  for (const auto& entry : orvane::console::lines::kCatalogue) {
    const std::string line = std::string(stream_name(entry.stream)) + '\t' +
                             std::string(entry.name) + '\t' + shown(entry.text) + '\n';
    std::fputs(line.c_str(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
