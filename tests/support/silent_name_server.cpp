/*
 * Runs one thread that polls the UDP socket, the TCP listener and the accepted connections, and
 * appends whatever arrives to one shared buffer. The lock guards that buffer, and each append
 * wakes wait_for_queries to search it again; the counter and the stop flag are atomics. The
 * destructor joins the thread before the members it uses are destroyed.
 */
#include "silent_name_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::test {

SilentNameServer::SilentNameServer() {
  if (port_.open()) thread_ = std::thread([this] { run(); });
}

SilentNameServer::~SilentNameServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

bool SilentNameServer::wait_for_queries(const std::vector<std::string>& labels,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return arrived_.wait_for(guard, timeout, [&] {
    for (const auto& label : labels) {
      if (received_.find(label) == std::string::npos) return false;
    }
    return true;
  });
}

void SilentNameServer::run() {
  std::vector<int> connections;  // accepted, read from, never answered
  while (!stopping_) {
    std::vector<pollfd> fds = {{port_.udp(), POLLIN, 0}, {port_.tcp(), POLLIN, 0}};
    for (int fd : connections) fds.push_back({fd, POLLIN, 0});
    // The 50 ms timeout bounds how long a stop request goes unnoticed.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    char buffer[4096];
    for (const auto& entry : fds) {
      if (!(entry.revents & (POLLIN | POLLHUP))) continue;
      if (entry.fd == port_.tcp()) {
        int accepted = ::accept4(port_.tcp(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
          // `fds` is a separate list, so changing `connections` here is harmless to the loop; the
          // new one is polled from the next round.
          connections.push_back(accepted);
          ++queries_;
        }
        continue;
      }
      ssize_t n = ::recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 && entry.fd != port_.udp()) {
        // The resolver closed this connection: polling it on would find it readable every time.
        ::close(entry.fd);
        std::erase(connections, entry.fd);
        continue;
      }
      if (n < 0) continue;
      if (entry.fd == port_.udp()) ++queries_;
      std::lock_guard guard(lock_);
      received_.append(buffer, static_cast<std::size_t>(n));
      arrived_.notify_all();
    }
  }
  for (int fd : connections) ::close(fd);
}

}  // namespace orvane::test
