#include "net/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvane {
namespace {

// Asio's accept is accept() followed, before the socket's first operation, by an ioctl to make it
// non-blocking, and leaves it without close-on-exec. Sockets from accept4 are both already; the
// socket object is told so, which spares that ioctl. It is also told the descriptor is not a
// duplicate: Asio assumes one for any descriptor it is handed and then pays an epoll_ctl to
// deregister it on close, which closing the only descriptor of a socket makes needless.
// (That is the state Asio's own accept leaves; the flags are its reactor's, Asio 1.22.)
class AcceptedSocket : public asio::ip::tcp::socket {
 public:
  using asio::ip::tcp::socket::socket;
  void mark_accepted_non_blocking() {
#if !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
    auto& state = impl_.get_implementation().state_;
    state |= asio::detail::socket_ops::internal_non_blocking;
    state &=
        static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
#endif
  }
};

}  // namespace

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

Result<int> accept_connection(asio::ip::tcp::acceptor& listener) {
  for (;;) {
    int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Error::system(errno);
  }
}

Result<asio::ip::tcp::socket> adopt_connection(const asio::any_io_executor& executor, int fd) {
  AcceptedSocket socket(executor);
  std::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::from(ec);
  }
  socket.mark_accepted_non_blocking();
  return asio::ip::tcp::socket(std::move(socket));
}

}  // namespace orvane
