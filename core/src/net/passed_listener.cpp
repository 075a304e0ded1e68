/*
 * Vets an inherited descriptor through a chain of checks that narrows step by step: open, a
 * socket, IPv4, TCP, the expected address and port, listening. The first check that fails ends the
 * chain, so each later step can rely on the earlier ones, and the descriptor's flags change only
 * after the last. Mismatches share one fixed wording, while a failed query on the socket carries
 * its errno.
 */
#include "net/passed_listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvane {
namespace {

std::string endpoint_text(const asio::ip::address_v4& address, std::uint16_t port) {
  return address.to_string() + ":" + std::to_string(port);
}

Error refusal(const std::string& what, const asio::ip::address_v4& address, std::uint16_t port) {
  return Error::fixed("the service manager passed " + what + ", not one listening TCP socket on " +
                      endpoint_text(address, port));
}

// On failure errno is left as getsockopt set it, and the callers build their error from it.
std::optional<int> int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Error> check_passed_listener(int fd, const asio::ip::address_v4& address,
                                           std::uint16_t port) {
  const std::string descriptor = "descriptor " + std::to_string(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return refusal(descriptor + ", which is not open", address, port);
  if (!S_ISSOCK(status.st_mode)) {
    return refusal(descriptor + ", which is not a socket", address, port);
  }

  // Large enough for an address of any family, so the family can be read before the bytes are
  // interpreted.
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
    return Error::system(errno).in_context("getsockname on the passed " + descriptor);
  }
  switch (bound.ss_family) {
    case AF_INET:
      break;
    case AF_INET6:
      return refusal("an IPv6 socket", address, port);
    case AF_UNIX:
      return refusal("a UNIX socket", address, port);
    default:
      return refusal("a socket of address family " + std::to_string(bound.ss_family), address,
                     port);
  }

  auto type = int_option(fd, SOL_SOCKET, SO_TYPE);
  auto protocol = int_option(fd, SOL_SOCKET, SO_PROTOCOL);
  if (!type || !protocol) {
    return Error::system(errno).in_context("getsockopt SO_TYPE, SO_PROTOCOL on the passed " +
                                           descriptor);
  }
  if (*type == SOCK_DGRAM) return refusal("a UDP socket", address, port);
  // The type alone does not settle it: SCTP, for one, also offers SOCK_STREAM sockets.
  if (*type != SOCK_STREAM || *protocol != IPPROTO_TCP) {
    return refusal("an IPv4 socket that is not TCP", address, port);
  }

  // The cast holds because only AF_INET gets past the switch.
  const auto& in = reinterpret_cast<const sockaddr_in&>(bound);
  const asio::ip::address_v4 passed_address(ntohl(in.sin_addr.s_addr));
  const std::uint16_t passed_port = ntohs(in.sin_port);
  if (passed_address != address || passed_port != port) {
    return refusal("a socket on " + endpoint_text(passed_address, passed_port), address, port);
  }

  auto listening = int_option(fd, SOL_SOCKET, SO_ACCEPTCONN);
  if (!listening) {
    return Error::system(errno).in_context("getsockopt SO_ACCEPTCONN on the passed " + descriptor);
  }
  if (*listening == 0) return refusal("a TCP socket that is not listening", address, port);

  // The manager passes it blocking and inheritable; the helper's own listener is neither.
  int status_flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags, so the current ones are read first and kept. O_NONBLOCK
  // belongs to the open socket, so other holders of it see the change; FD_CLOEXEC affects this
  // descriptor alone.
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return Error::system(errno).in_context("fcntl on the passed " + descriptor);
  }
  return std::nullopt;
}

Error wrong_passed_socket_count(int count, const asio::ip::address_v4& address,
                                std::uint16_t port) {
  return refusal(std::to_string(count) + " sockets", address, port);
}

}  // namespace orvane
