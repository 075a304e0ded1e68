#include "orvane_helper/service_manager.hpp"

#include <unistd.h>

#include <asio/ip/address_v4.hpp>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

#include "console/console_escape.hpp"
#include "net/passed_listener.hpp"
#include "orvane_helper/console.hpp"
#include "systemd/notify_socket.hpp"

namespace orvane {
namespace {

// The first passed descriptor, by the protocol.
constexpr int kFirstPassedFd = 3;
constexpr int kMaxIdleSeconds = 600;

std::optional<long> parse_number(const char* text) {
  long value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [rest, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || rest != end || text == end) return std::nullopt;
  return value;
}

// The passed descriptors meant for this process: none when LISTEN_PID names another one (the
// variables were inherited, not given).
Result<int> passed_count() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return 0;
  auto listen_pid = parse_number(pid);
  if (!listen_pid || *listen_pid != ::getpid()) return 0;
  auto count = parse_number(fds);
  if (!count || *count < 0 || *count > 1024) {
    // Text from the environment, bound for the console: escaped like a peer's.
    return Error::fixed("LISTEN_FDS is not a count of descriptors: '" +
                        console::escape_unprintable(fds) + "'");
  }
  return static_cast<int>(*count);
}

std::chrono::milliseconds idle_time() {
  const char* text = std::getenv("ORVANE_HELPER_IDLE_SECONDS");
  if (text == nullptr) return kIdleExitAfter;
  auto seconds = parse_number(text);
  if (!seconds || *seconds < 1 || *seconds > kMaxIdleSeconds) return kIdleExitAfter;
  return std::chrono::seconds(*seconds);
}

}  // namespace

ServiceManager::ServiceManager() = default;

// Out of line, where NotifySocket is complete.
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;
ServiceManager::~ServiceManager() = default;

Result<ServiceManager> ServiceManager::from_environment(std::string_view address_text,
                                                        std::uint16_t port) {
  std::error_code address_ec;
  auto address = asio::ip::make_address_v4(std::string(address_text), address_ec);
  if (address_ec) return Error::from(address_ec);

  ServiceManager manager;
  auto count = passed_count();
  // Not for a process this one starts, whatever happens next.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!count) return count.error();
  if (*count > 1) return wrong_passed_socket_count(*count, address, port);
  if (*count == 1) {
    if (auto refused = check_passed_listener(kFirstPassedFd, address, port)) return *refused;
    manager.listener_ = OwnedFd(kFirstPassedFd);
    manager.idle_exit_ = idle_time();
  }

  if (const char* name = std::getenv("NOTIFY_SOCKET")) {
    auto notify = systemd::NotifySocket::connect(name);
    ::unsetenv("NOTIFY_SOCKET");
    if (!notify) return notify.error();
    manager.notify_ = std::make_unique<systemd::NotifySocket>(std::move(notify).value());
  }
  return manager;
}

OwnedFd ServiceManager::take_listener() { return std::move(listener_); }

void ServiceManager::notify_ready() const {
  if (notify_) (void)notify_->send("READY=1");
}

void ServiceManager::notify_stopping() const {
  if (notify_) (void)notify_->send("STOPPING=1");
}

}  // namespace orvane
