/*
 * Binds a datagram socket and hands its messages to a test one at a time. The constructor sets fd_
 * only once bind has succeeded, so a failure before that leaves it at -1 and receive() returns
 * nullopt at once. The destructor closes the socket and removes what a path socket left on disk.
 */
#include "notify_receiver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orvane::test {

NotifyReceiver::NotifyReceiver(Kind kind) {
  static std::atomic<int> counter{0};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t size = 0;
  if (kind == Kind::path) {
    char folder[] = "/tmp/orvane-notify-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    name_ = folder_ + "/notify";
    std::memcpy(address.sun_path, name_.c_str(), name_.size() + 1);
    size = static_cast<socklen_t>(sizeof address.sun_family + name_.size() + 1);
  } else {
    name_ = "@orvane-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    std::memcpy(address.sun_path, name_.data(), name_.size());
    address.sun_path[0] = '\0';
    // The '@' has become a leading NUL and no terminator is counted: the length alone ends an
    // abstract name, so one byte more would bind a different name.
    size = static_cast<socklen_t>(sizeof address.sun_family + name_.size());
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

NotifyReceiver::~NotifyReceiver() {
  if (fd_ >= 0) ::close(fd_);
  // folder_ is set before the socket is made, so the folder goes even when bind failed.
  if (!folder_.empty()) {
    ::unlink(name_.c_str());
    ::rmdir(folder_.c_str());
  }
}

std::optional<std::string> NotifyReceiver::receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace orvane::test
