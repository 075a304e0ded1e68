#include "net/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace orvane {

std::optional<Error> open_listener(asio::ip::tcp::acceptor& acceptor,
                                   const asio::ip::address_v4& address, std::uint16_t port) {
  // Each failure names its step, and the address for the steps that use it, so "Address already
  // in use" says which one.
  const std::string where = address.to_string() + ":" + std::to_string(port);
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::system(errno).in_context("socket");

  auto fail = [&where](const char* step) {
    return Error::system(errno).in_context(step + (" " + where));
  };

  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("set SO_REUSEADDR on");
  }

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address.to_uint());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  if (::listen(fd.get(), kListenBacklog) != 0) return fail("listen");
  if (auto failure = adopt_listener(acceptor, std::move(fd))) {
    return failure->in_context("register " + where);
  }
  return std::nullopt;
}

std::optional<Error> adopt_listener(asio::ip::tcp::acceptor& acceptor, OwnedFd fd) {
  std::error_code ec;
  acceptor.assign(asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) return Error::from(ec);
  (void)fd.release();  // the acceptor's now
  return std::nullopt;
}

Result<OwnedFd> accept_connection(asio::ip::tcp::acceptor& listener,
                                  asio::ip::tcp::endpoint* peer) {
  for (;;) {
    socklen_t size = peer ? static_cast<socklen_t>(peer->capacity()) : 0;
    int fd = ::accept4(listener.native_handle(), peer ? peer->data() : nullptr,
                       peer ? &size : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peer) peer->resize(size);
      return OwnedFd(fd);
    }
    if (errno != EINTR) return Error::system(errno);
  }
}

Result<asio::ip::tcp::socket> adopt_connection(const asio::any_io_executor& executor, OwnedFd fd,
                                               asio::ip::tcp protocol) {
  // Asio does not know the descriptor is already non-blocking: its first operation makes it so
  // again (one ioctl), and closing it deregisters it from the reactor (one epoll_ctl), as for any
  // descriptor it is handed. Telling it otherwise would mean writing its internal state.
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (ec) return Error::from(ec);
  (void)fd.release();  // the socket's now
  return socket;
}

void refuse_connection(OwnedFd connection) {
  linger reset{1, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace orvane
