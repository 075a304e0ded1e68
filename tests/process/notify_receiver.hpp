// NotifyReceiver: the test's own stand-in for a service manager's notification socket: a datagram
// socket bound to a fresh path in a private folder, or to a fresh abstract name. name() is the
// value for NOTIFY_SOCKET ("@" marks an abstract name). Abstract names belong to the network
// namespace, as the process tests do.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvane::test {

using namespace std::chrono_literals;

class NotifyReceiver {
 public:
  enum class Kind { path, abstract };
  explicit NotifyReceiver(Kind kind = Kind::path);
  ~NotifyReceiver();
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  bool valid() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  std::string environment() const { return "NOTIFY_SOCKET=" + name_; }

  // The next message, or nullopt when none comes within the timeout.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 10000ms);

 private:
  int fd_ = -1;
  std::string name_;
  std::string folder_;
};

}  // namespace orvane::test
