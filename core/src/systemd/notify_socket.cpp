#include "systemd/notify_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "console/console_escape.hpp"
#include "orvane_helper/console.hpp"

namespace orvane::systemd {

Result<NotifySocket> NotifySocket::connect(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@') ||
      name.size() > sizeof address.sun_path - 1 || name.find('\0') != std::string::npos) {
    // The name comes from the environment and goes into the console line: escaped like a peer's.
    return Error::fixed("NOTIFY_SOCKET is neither a socket path nor an abstract socket name: '" +
                        console::escape_unprintable(name) + "'");
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract name starts with a NUL byte and is exactly as long as given, with no terminator.
  socklen_t size = sizeof address.sun_family + name.size();
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    ++size;
  }

  OwnedFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::system(errno).in_context("socket AF_UNIX for NOTIFY_SOCKET");
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
    return Error::system(errno).in_context("cannot reach the service manager at NOTIFY_SOCKET=" +
                                           console::escape_unprintable(name));
  }
  return NotifySocket(std::move(fd));
}

std::optional<Error> NotifySocket::send(std::string_view state) const {
  if (!fd_.valid()) return Error::fixed("no notification socket");
  for (;;) {
    if (::send(fd_.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
      return std::nullopt;
    }
    if (errno != EINTR) return Error::system(errno).in_context("send to the service manager");
  }
}

}  // namespace orvane::systemd
