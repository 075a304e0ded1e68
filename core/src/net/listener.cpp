#include "net/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvane {

std::optional<Error> open_listener(asio::ip::tcp::acceptor& acceptor,
                                   const asio::ip::address_v4& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::system(errno);

  auto fail = [fd]() {
    int code = errno;
    ::close(fd);
    return Error::system(code);
  };

  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address.to_uint());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail();
  if (::listen(fd, kListenBacklog) != 0) return fail();

  std::error_code ec;
  acceptor.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::from(ec);
  }
  return std::nullopt;
}

}  // namespace orvane
