#include "systemd/notify_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::system(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    int code = errno;
    ::close(fd);
    return Error::fixed("cannot reach the service manager at NOTIFY_SOCKET=" +
                        console::escape_unprintable(name) + ": " + Error::system(code).text());
  }
  return NotifySocket(fd);
}

NotifySocket::NotifySocket(NotifySocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NotifySocket& NotifySocket::operator=(NotifySocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Error> NotifySocket::send(std::string_view state) const {
  if (fd_ < 0) return Error::fixed("no notification socket");
  for (;;) {
    if (::send(fd_, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
      return std::nullopt;
    }
    if (errno != EINTR) return Error::system(errno);
  }
}

}  // namespace orvane::systemd
