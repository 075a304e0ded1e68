#include "relay/port_allocator.hpp"

#include "net/listener.hpp"

namespace orvane {

std::optional<asio::ip::tcp::acceptor> get_available_port(asio::io_context& context,
                                                          std::uint16_t start, std::uint16_t end,
                                                          const PortSet* known_held) {
  if (start >= end) return std::nullopt;
  const auto loopback = asio::ip::address_v4::loopback();
  asio::ip::tcp::acceptor listener(context);
  // A port that fails for any reason (taken, or a transient shortage) is skipped, never reported:
  // the caller only needs to know whether a port could be had.
  for (std::uint32_t port = start; port < end; ++port) {
    if (known_held && known_held->test(port)) continue;
    if (!open_listener(listener, loopback, static_cast<std::uint16_t>(port))) return listener;
  }
  return std::nullopt;
}

}  // namespace orvane
