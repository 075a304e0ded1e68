// RelayTarget: where a relay connects its client, the host a page named and the target port, kept
// apart from the moment the relay is set up.
//
// numeric_target_address gives the one socket address of a numeric host: exactly an IPv4 dotted
// quad ("10.0.0.7") or an IPv6 address in square brackets ("[::1]", a numeric scope "%N"
// allowed). Any other host, a bare IPv6 address such as "::1" included, is a name for the lookup;
// so is a host that itself carries a port ("10.1.2.3:9000"), which no lookup resolves, and any
// host with a NUL inside. Pure functions, no I/O.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct RelayTarget {
  std::string host;  // as the page sent it
  std::uint16_t port = 0;
};

// "host:port", the form console lines show (the host unescaped: escaping is the printer's).
std::string target_text(const RelayTarget& target);

std::optional<asio::ip::tcp::endpoint> numeric_target_address(std::string_view host,
                                                              std::uint16_t port);

}  // namespace orvane
