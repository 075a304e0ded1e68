#include "relay/relay_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>

namespace orvane {
namespace {

// Decimal digits only (leading zeros allowed), at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view digits, std::uint32_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// inet_pton wants a terminated string; addresses are short, so a stack copy does. A NUL inside
// would end the copy early and name another host ("127.0.0.3\0.example"), so such text is no
// address: it goes to the lookup, which refuses it as a name that does not exist.
template <typename Bytes>
bool parse_address(int family, std::string_view text, Bytes& out) {
  char copy[64];
  if (text.size() >= sizeof copy || text.find('\0') != std::string_view::npos) return false;
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  return ::inet_pton(family, copy, &out) == 1;
}

}  // namespace

std::string target_text(const RelayTarget& target) {
  return target.host + ':' + std::to_string(target.port);
}

std::optional<asio::ip::tcp::endpoint> numeric_target_address(std::string_view host,
                                                              std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    if (auto percent = host.find('%'); percent != std::string_view::npos) {
      auto parsed = parse_decimal(host.substr(percent + 1), 0xffffffffu);
      if (!parsed) return std::nullopt;
      scope = *parsed;
      host = host.substr(0, percent);
    }
    in6_addr address{};
    if (!parse_address(AF_INET6, host, address)) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes;
    static_assert(sizeof bytes == sizeof address.s6_addr);
    std::copy(std::begin(address.s6_addr), std::end(address.s6_addr), bytes.begin());
    return asio::ip::tcp::endpoint(asio::ip::address_v6(bytes, scope), port);
  }

  // inet_pton accepts exactly four decimal parts without leading zeros, which keeps forms such as
  // "127.1" or "010.0.0.1" (read differently by other parsers) for the lookup to judge.
  in_addr address{};
  if (!parse_address(AF_INET, host, address)) return std::nullopt;
  return asio::ip::tcp::endpoint(asio::ip::address_v4(ntohl(address.s_addr)), port);
}

}  // namespace orvane
