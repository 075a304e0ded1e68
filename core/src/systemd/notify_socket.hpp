// NotifySocket: the datagram socket on which the service manager takes state changes ("READY=1",
// "STOPPING=1"), as named by NOTIFY_SOCKET: a file system path, or an abstract name written with
// a leading '@'.
//
// connect() opens and connects the socket at once, so that sending later needs no access to the
// path or the abstract name: the process may have confined itself by then. A connected datagram
// socket sends with the credentials of the process that sends, which is how the manager knows the
// message comes from the service's main process. send() never raises SIGPIPE and never waits:
// it runs on the thread that accepts connections, so a manager that does not read (its queue
// full) costs a notice, never the service; a failure is returned and changes nothing else.
//
// send_waiting is for the few messages that must arrive, at a start and at a stop, when nothing
// else is served: it waits while the manager's queue is full, up to `until`, and may carry one
// descriptor (SCM_RIGHTS), as the descriptor store takes them. barrier() waits until the manager
// has handled every message sent before it ("BARRIER=1" with a pipe's writing end, which the
// manager closes once it has come to it), up to `until`. Movable, not copyable; closes its
// descriptor.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvane_helper/error.hpp"
#include "orvane_helper/owned_fd.hpp"

namespace orvane::systemd {

class NotifySocket {
 public:
  static Result<NotifySocket> connect(const std::string& name);

  std::optional<Error> send(std::string_view state) const;
  std::optional<Error> send_waiting(std::string_view state, int fd,
                                    std::chrono::steady_clock::time_point until) const;
  std::optional<Error> barrier(std::chrono::steady_clock::time_point until) const;

 private:
  explicit NotifySocket(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

}  // namespace orvane::systemd
