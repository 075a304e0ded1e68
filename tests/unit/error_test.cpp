// Error::from: every std::error_code the process meets, as the console shows it.
#include "orvane_helper/error.hpp"

#include <asio/error.hpp>
#include <cerrno>
#include <string>
#include <system_error>

#include "gtest/gtest.h"

namespace orvane {
namespace {

TEST(ErrorTest, FromErrorCodeKeepsErrnoValuesAsSystemErrors) {
  struct Case {
    const char* what;
    std::error_code code;
    bool system;
    std::string text;
  };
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

TEST(ErrorTest, ErrnoZeroNamesNoCause) {
  Error error = Error::system(0);
  EXPECT_FALSE(error.is_system());
  EXPECT_EQ(error.text(), "unspecified system error");
  EXPECT_EQ(error.diagnostic(), "Custom { message: \"unspecified system error\" }");
}

TEST(ErrorTest, ResultHoldsAValueOrAnError) {
  Result<int> value = 7;
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  Result<int> failure = Error::system(EPERM);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().code(), EPERM);
}

}  // namespace
}  // namespace orvane
