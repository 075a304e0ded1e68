#include "orvane_helper/service_manager.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "console/console_escape.hpp"
#include "net/passed_listener.hpp"
#include "orvane_helper/console.hpp"
#include "systemd/notify_socket.hpp"

namespace orvane {
namespace {

// The first passed descriptor, by the protocol.
constexpr int kFirstPassedFd = 3;
constexpr int kMaxIdleSeconds = 600;
// How long a start may spend taking stored descriptors out of the store.
constexpr std::chrono::seconds kStoreTimeLimit{2};

std::optional<long> parse_number(const char* text) {
  long value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [rest, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || rest != end || text == end) return std::nullopt;
  return value;
}

// How many descriptors, from 0, the process can hold at most.
long highest_descriptor_count() {
  constexpr long kMost = std::numeric_limits<int>::max() - kFirstPassedFd;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMost;
  const rlim_t most = std::max(limit.rlim_cur, limit.rlim_max);
  return most == RLIM_INFINITY || most > static_cast<rlim_t>(kMost) ? kMost
                                                                    : static_cast<long>(most);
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
  if (!count || *count < 0) {
    // Text from the environment, bound for the console: escaped like a peer's.
    return Error::fixed("LISTEN_FDS is not a count of descriptors: '" +
                        console::escape_unprintable(fds) + "'");
  }
  // Any count is taken, however many a store hands back: no descriptor lies beyond what the
  // process may hold, so a count past that only names descriptors that are not there.
  return static_cast<int>(std::min<long>(*count, highest_descriptor_count()));
}

// LISTEN_FDNAMES: the names of the passed descriptors, in order, separated by ':'.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  if (text.empty()) return names;
  for (;;) {
    const std::size_t colon = text.find(':');
    names.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return names;
    text.remove_prefix(colon + 1);
  }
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
  const char* names = std::getenv("LISTEN_FDNAMES");
  std::vector<std::string> passed_names = split_names(names ? names : "");
  const char* store_size = std::getenv("FDSTORE");
  manager.store_refused_ = store_size != nullptr && std::string_view(store_size) == "0";
  // Not for a process this one starts, whatever happens next.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  ::unsetenv("FDSTORE");
  if (!count) return count.error();
  // Names that do not match the descriptors one for one name none of them.
  if (passed_names.size() != static_cast<std::size_t>(*count)) passed_names.assign(*count, "");
  std::vector<int> listeners;
  for (int i = 0; i < *count; ++i) {
    const int fd = kFirstPassedFd + i;
    // A number that names no open descriptor is not taken: the process may open one there later,
    // which a close meant for the passed one would then take from it.
    if (::fcntl(fd, F_GETFD) == -1) continue;
    if (is_hand_over_name(passed_names[i])) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      manager.stored_.push_back({passed_names[i], OwnedFd(fd)});
    } else {
      listeners.push_back(fd);
    }
  }
  const int listener_count = static_cast<int>(listeners.size());
  if (listener_count > 1) return wrong_passed_socket_count(listener_count, address, port);
  if (listener_count == 1) {
    if (auto refused = check_passed_listener(listeners.front(), address, port)) return *refused;
    manager.listener_ = OwnedFd(listeners.front());
    manager.idle_exit_ = idle_time();
  }

  if (const char* name = std::getenv("NOTIFY_SOCKET")) {
    auto notify = systemd::NotifySocket::connect(name);
    ::unsetenv("NOTIFY_SOCKET");
    if (!notify) return notify.error();
    manager.notify_ = std::make_unique<systemd::NotifySocket>(std::move(notify).value());
  }
  // This process has what was stored: out of the store with it, before anything is done with it.
  // Should that fail, this process still reads the state's pipes empty as it resumes the relays
  // (handover/hand_over_state.hpp), so a later start finds no complete state and closes the rest.
  if (manager.notify_ && !manager.stored_.empty()) {
    const auto until = std::chrono::steady_clock::now() + kStoreTimeLimit;
    std::unordered_set<std::string_view> removed;
    for (const StoredDescriptor& entry : manager.stored_) {
      if (!removed.insert(entry.name).second) continue;
      (void)manager.notify_->send_waiting("FDSTOREREMOVE=1\nFDNAME=" + entry.name, -1, until);
    }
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

bool ServiceManager::keeps_descriptors() const { return notify_ && !store_refused_; }

std::optional<Error> ServiceManager::store(HandOver hand_over,
                                           std::chrono::steady_clock::time_point until) const {
  if (!notify_) return Error::fixed("no service manager to store descriptors");
  for (const StoredDescriptor& entry : hand_over) {
    // FDPOLL=0: a stored pipe whose writer is gone, or a socket whose peer has half-closed it,
    // must stay stored, not be dropped as hung up.
    if (auto failure = notify_->send_waiting("FDSTORE=1\nFDNAME=" + entry.name + "\nFDPOLL=0",
                                             entry.fd.get(), until)) {
      return failure;
    }
  }
  return notify_->barrier(until);
}

}  // namespace orvane
