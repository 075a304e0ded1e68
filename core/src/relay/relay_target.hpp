// The target text of a relay ("host:8083") taken apart: either a numeric socket address, used as
// it is, or a host name and port to be looked up.
//
// Numeric means exactly an IPv4 dotted quad with a port ("10.0.0.7:8083") or an IPv6 address in
// square brackets with a port ("[::1]:8083", a numeric scope "%N" allowed). Anything else is split
// at its last ':' into host and port, so "::1:8083" names the host "::1", and a host that itself
// carries a port ("10.1.2.3:9000:8083") names the host "10.1.2.3:9000", which no lookup resolves.
// Text with a NUL inside is never numeric.
// Pure functions, no I/O.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

std::optional<asio::ip::tcp::endpoint> parse_numeric_target(std::string_view target);

struct HostAndPort {
  std::string_view host;
  std::uint16_t port = 0;
};

// nullopt when the target has no ':' or its port is not a decimal number below 65536.
std::optional<HostAndPort> split_target(std::string_view target);

}  // namespace orvane
