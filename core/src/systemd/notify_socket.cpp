/*
 * Sends state messages to the service manager over a connected Unix datagram socket. connect
 * checks the name, builds the address and moves the connected descriptor into the object it
 * returns; the sending methods use only that descriptor and return nullopt on success. send gives
 * up on any error but a signal interruption, send_waiting also polls while the queue is full, and
 * barrier uses send_waiting to pass one end of a pipe and then watches the other.
 */
#include "systemd/notify_socket.hpp"

#include <fcntl.h>
#include <poll.h>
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
  // Something must follow the '/' or '@', and one byte of sun_path stays free for the terminator:
  // with 108 bytes on Linux, the longest name is 107.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@') ||
      name.size() > sizeof address.sun_path - 1 || name.find('\0') != std::string::npos) {
    // The name comes from the environment and goes into the console line: escaped like a peer's.
    return Error::fixed("NOTIFY_SOCKET is neither a socket path nor an abstract socket name: '" +
                        console::escape_unprintable(name) + "'");
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract name starts with a NUL byte and is exactly as long as given, with no terminator.
  socklen_t size = sizeof address.sun_family + name.size();
  // On Linux "/run/n" gives 2 + 6 + 1 = 9, counting the NUL left by the zeroed address, and "@ab"
  // gives 2 + 3 = 5, its '@' becoming the leading NUL.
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

namespace {

// Milliseconds left until `until`, for poll: at least 0.
int left_ms(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // poll takes a negative timeout as no limit, hence the floor. Fractions are dropped, so 0.9 ms
  // left also gives 0.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::optional<Error> NotifySocket::send_waiting(std::string_view state, int fd,
                                                std::chrono::steady_clock::time_point until) const {
  if (!fd_.valid()) return Error::fixed("no notification socket");
  iovec part{const_cast<char*>(state.data()), state.size()};
  // CMSG_SPACE counts the padding after the descriptor, which CMSG_LEN below leaves out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // A negative fd sends the text alone, with no control data.
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  for (;;) {
    // Tried before the deadline is looked at, so a message still goes out after `until` if the
    // queue has room.
    if (::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error::system(errno).in_context("send to the service manager");
    }
    // The manager's queue is full: wait until it has taken some.
    pollfd ready{fd_.get(), POLLOUT, 0};
    const int wait = left_ms(until);
    // An interrupted poll returns -1 and leads to another sendmsg, with the time left worked out
    // afresh.
    if (wait == 0 || ::poll(&ready, 1, wait) == 0) {
      return Error::fixed("the service manager took no message for too long");
    }
  }
}

std::optional<Error> NotifySocket::barrier(std::chrono::steady_clock::time_point until) const {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::system(errno).in_context("pipe2 for BARRIER=1");
  OwnedFd reading(ends[0]);
  OwnedFd writing(ends[1]);
  if (auto failure = send_waiting("BARRIER=1", writing.get(), until)) return failure;
  // The message carried a duplicate; while this copy stayed open, the reading end would never
  // report the hang-up.
  writing.reset();
  // The reading end reports a hang-up once the manager has closed its copy of the writing end.
  for (;;) {
    // No events are requested because poll reports POLLHUP regardless.
    pollfd ready{reading.get(), 0, 0};
    const int wait = left_ms(until);
    const int got = ::poll(&ready, 1, wait);
    if (got > 0) return std::nullopt;
    if (got < 0 && errno == EINTR) continue;
    return Error::fixed("the service manager did not come to BARRIER=1 in time");
  }
}

}  // namespace orvane::systemd
