/*
 * Binds a UDP and a TCP socket to port 53 on loopback through one shared helper, and keeps them
 * only if both are ready.
 */
#include "name_server_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace orvane::test {
namespace {

int bound_socket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

NameServerPort::NameServerPort() {
  Fd udp(bound_socket(SOCK_DGRAM));
  Fd tcp(bound_socket(SOCK_STREAM));
  // On an early return the local owners close whichever socket was bound, and the members stay
  // invalid.
  if (!udp.valid() || !tcp.valid() || ::listen(tcp.get(), 64) != 0) return;
  udp_ = std::move(udp);
  tcp_ = std::move(tcp);
}

}  // namespace orvane::test
