// Error::from: every std::error_code the process meets, as the console shows it.
#include "orvane_helper/error.hpp"

#include <asio/error.hpp>
#include <cerrno>
#include <string>
#include <system_error>

#include "gtest/gtest.h"

namespace orvane {
namespace {

// Checks which codes count as system errors. Errno values do, whether they arrive in the system or
// the generic category, and their text ends in the number; codes from Asio's own categories keep
// only their message.
TEST(ErrorTest, FromErrorCodeKeepsErrnoValuesAsSystemErrors) {
  struct Case {
    const char* what;
    std::error_code code;
    bool system;
    std::string text;
  };
  // The expected numbers are Linux errno values, so ECONNRESET has to read 104. A zero code is not
  // a system error in either category, and both rows give the same fallback text.
  const Case cases[] = {
      {"Asio socket error", asio::error::connection_refused, true,
       "Connection refused (os error 111)"},
      {"standard system category", std::error_code(ECONNRESET, std::system_category()), true,
       "Connection reset by peer (os error 104)"},
      {"generic category (std::thread)",
       std::make_error_code(std::errc::resource_unavailable_try_again), true,
       "Resource temporarily unavailable (os error 11)"},
      {"Asio end of file", asio::error::eof, false, "End of file"},
      {"resolver code", asio::error::host_not_found, false, "Host not found (authoritative)"},
      // A code that holds no error names no cause; it never reads "Success".
      {"no error", std::error_code(0, std::system_category()), false, "unspecified system error"},
      {"no error of Asio", std::error_code(0, asio::error::get_misc_category()), false,
       "unspecified system error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error error = Error::from(c.code);
    EXPECT_EQ(error.is_system(), c.system);
    EXPECT_EQ(error.text(), c.text);
  }
}

// Zero passed straight to Error::system takes the same fallback as a zero error_code above, and
// its diagnostic uses the Custom form, with no Os code in it.
TEST(ErrorTest, ErrnoZeroNamesNoCause) {
  Error error = Error::system(0);
  EXPECT_FALSE(error.is_system());
  EXPECT_EQ(error.text(), "unspecified system error");
  EXPECT_EQ(error.diagnostic(), "Custom { message: \"unspecified system error\" }");
}

// A context says where the error happened, first in both forms; the cause stays as it was, so a
// caller that decides by code() (a shortage, a port taken) decides the same.
TEST(ErrorTest, AContextComesFirstAndLeavesTheCause) {
  struct Case {
    const char* what;
    Error error;
    int code;
    std::string text;
    std::string diagnostic;
  };
  // Each in_context call puts its words in front of what is already there, so "socket" and then
  // "open relay" reads "open relay: socket: ...". A fixed description has no errno behind it, and
  // its code() is 0 with or without a context.
  const Case cases[] = {
      {"system error", Error::system(EADDRINUSE).in_context("bind 127.0.0.1:45510"), EADDRINUSE,
       "bind 127.0.0.1:45510: Address already in use (os error 98)",
       "bind 127.0.0.1:45510: Os { code: 98, kind: AddrInUse, message: \"Address already in "
       "use\" }"},
      {"fixed description", Error::fixed("no such thing").in_context("look"), 0,
       "look: no such thing", "look: Custom { message: \"no such thing\" }"},
      {"outermost first", Error::system(EMFILE).in_context("socket").in_context("open relay"),
       EMFILE, "open relay: socket: Too many open files (os error 24)",
       "open relay: socket: Os { code: 24, kind: Uncategorized, message: \"Too many open "
       "files\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The code is compared apart from the two strings because a context must change only the
    // wording: EADDRINUSE stays EADDRINUSE after "bind ..." is added.
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(ErrorTest, ResultHoldsAValueOrAnError) {
  Result<int> value = 7;
  // ASSERT rather than EXPECT, so that a wrong state ends the test before the value, or below it
  // the error, is read from a Result that does not hold it.
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  Result<int> failure = Error::system(EPERM);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().code(), EPERM);
}

}  // namespace
}  // namespace orvane
