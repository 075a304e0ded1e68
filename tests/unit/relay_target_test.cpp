#include "relay/relay_target.hpp"

#include "gtest/gtest.h"

namespace orvane {
namespace {

using namespace std::literals;

TEST(RelayTargetTest, RecognisesOnlyNumericHosts) {
  struct Case {
    std::string_view host;
    const char* address;  // null when the host must be looked up
  };
  const Case cases[] = {
      {"10.0.0.7", "10.0.0.7"},
      {"[::1]", "::1"},
      {"[::ffff:10.0.0.1]", "::ffff:10.0.0.1"},
      {"[fe80::1%2]", "fe80::1%2"},
      {"::1", nullptr},        // a bare IPv6 address is looked up
      {"127.1", nullptr},      // short forms are the resolver's business
      {"010.0.0.1", nullptr},  // so are leading zeros
      {"256.0.0.1", nullptr},
      {"1.2.3.4:9000", nullptr},  // a host with a port of its own
      {"[::1]:80", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
      {"[]", nullptr},
      {"[::1", nullptr},
      {"[fe80::1%eth0]", nullptr},
      {"[fe80::1%]", nullptr},
      {"[::1]x", nullptr},
      // A NUL would cut the address short and name another host.
      {"127.0.0.3\0.elsewhere.example"sv, nullptr},
      {"127.0.0.3\0"sv, nullptr},
      {"[::1\0.example]"sv, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    auto endpoint = numeric_target_address(c.host, 8083);
    if (c.address == nullptr) {
      EXPECT_FALSE(endpoint) << *endpoint;
      continue;
    }
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(*endpoint, asio::ip::tcp::endpoint(asio::ip::make_address(c.address), 8083));
  }
}

}  // namespace
}  // namespace orvane
