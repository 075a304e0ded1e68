#include "relay/relay_target.hpp"

#include "gtest/gtest.h"

namespace orvane {
namespace {

using namespace std::literals;

TEST(RelayTargetTest, RecognisesOnlyNumericSocketAddresses) {
  struct Case {
    std::string_view target;
    const char* address;  // null when the target must be looked up
    std::uint16_t port;
  };
  const Case cases[] = {
      {"10.0.0.7:8083", "10.0.0.7", 8083},
      {"127.0.0.1:08083", "127.0.0.1", 8083},
      {"[::1]:8083", "::1", 8083},
      {"[::ffff:10.0.0.1]:8083", "::ffff:10.0.0.1", 8083},
      {"[fe80::1%2]:8083", "fe80::1%2", 8083},
      {"::1:8083", nullptr, 0},        // a bare IPv6 address is looked up
      {"127.1:8083", nullptr, 0},      // short forms are the resolver's business
      {"010.0.0.1:8083", nullptr, 0},  // so are leading zeros
      {"256.0.0.1:8083", nullptr, 0},
      {"1.2.3.4:9000:8083", nullptr, 0},
      {"localhost:8083", nullptr, 0},
      {":8083", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"10.0.0.7:65536", nullptr, 0},
      {"10.0.0.7:", nullptr, 0},
      {"10.0.0.7:80a", nullptr, 0},
      {"[fe80::1%eth0]:8083", nullptr, 0},
      {"[::1]x:8083", nullptr, 0},
      // A NUL would cut the address short and name another host.
      {"127.0.0.3\0.elsewhere.example:8083"sv, nullptr, 0},
      {"127.0.0.3\0:8083"sv, nullptr, 0},
      {"[::1\0.example]:8083"sv, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    auto endpoint = parse_numeric_target(c.target);
    if (c.address == nullptr) {
      EXPECT_FALSE(endpoint) << *endpoint;
      continue;
    }
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(*endpoint, asio::ip::tcp::endpoint(asio::ip::make_address(c.address), c.port));
  }
}

TEST(RelayTargetTest, SplitsAtTheLastColon) {
  struct Case {
    const char* target;
    std::optional<std::pair<std::string_view, std::uint16_t>> parts;
  };
  const Case cases[] = {
      {"localhost:8083", {{"localhost", 8083}}},
      {"::1:8083", {{"::1", 8083}}},
      {"10.1.2.3:9000:8083", {{"10.1.2.3:9000", 8083}}},
      {":8083", {{"", 8083}}},
      {"a b:0", {{"a b", 0}}},
      {"no-port", std::nullopt},
      {"host:", std::nullopt},
      {"host:99999", std::nullopt},
      {"host:-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto parts = split_target(c.target);
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->host, c.parts->first);
    EXPECT_EQ(parts->port, c.parts->second);
  }
}

}  // namespace
}  // namespace orvane
