// The entry of every test program: GoogleTest's own, and a console line that is in no entry of the
// catalogue (console_line_check.hpp), whether the server in-process printed it or a helper child,
// fails the test that runs when it is seen.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "console_capture.hpp"
#include "console_line_check.hpp"

namespace {

void fail_running_test(std::string_view origin, orvane::console::lines::Stream printed_on,
                       std::string_view line) {
  ADD_FAILURE() << origin << " printed a line on "
                << (printed_on == orvane::console::lines::Stream::err ? "standard error"
                                                                      : "standard output")
                << " that is in no entry of the catalogue of console lines (console/lines.hpp): "
                << std::string(line);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  orvane::test::set_unlisted_line_reporter(&fail_running_test);
  orvane::test::watch_console();
  return RUN_ALL_TESTS();
}
