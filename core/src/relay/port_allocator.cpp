#include "relay/port_allocator.hpp"

#include <cerrno>
#include <system_error>

#include "net/listener.hpp"
#include "net/resource_shortage.hpp"
#include "orvane_helper/exception_error.hpp"

namespace orvane {

Result<std::optional<AvailablePort>> get_available_port(asio::io_context& context,
                                                        std::uint16_t start, std::uint16_t end,
                                                        RelayRegistry& registry,
                                                        const Requester& owner) {
  if (start >= end) return std::optional<AvailablePort>();
  const auto loopback = asio::ip::address_v4::loopback();
  const PortSet known_held = registry.ports();
  // The first socket of a context sets up its reactor (an epoll instance and an eventfd), which
  // throws when descriptors have run out.
  std::optional<asio::ip::tcp::acceptor> made;
  try {
    made.emplace(context);
  } catch (const std::system_error& failure) {
    return error_from_system_error(failure);
  }
  asio::ip::tcp::acceptor& listener = *made;
  for (std::uint32_t candidate = start; candidate < end; ++candidate) {
    const auto port = static_cast<std::uint16_t>(candidate);
    if (known_held.test(port)) continue;
    // Any other failure (the port is taken, or the address is refused) concerns this port only.
    if (auto failure = open_listener(listener, loopback, port)) {
      // A shortage no other port of the range would escape.
      if (is_resource_shortage(failure->code())) return std::move(*failure);
      continue;
    }
    if (auto entered = registry.enter(port, owner, context)) {
      return std::optional<AvailablePort>(AvailablePort{std::move(listener), std::move(*entered)});
    }
    std::error_code ignored;
    listener.close(ignored);
  }
  return std::optional<AvailablePort>();
}

}  // namespace orvane
