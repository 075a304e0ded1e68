#include "stand_in_store.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace orvane::test {
namespace {

// The value of `name=` among a message's lines; empty when absent.
std::string field(std::string_view message, std::string_view name) {
  while (!message.empty()) {
    const std::size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == '=') {
      return std::string(line.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

StandInStore::StandInStore() {
  char folder[] = "/tmp/orvane-store-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return;
  folder_ = folder;
  path_ = folder_ + "/notify";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return;
  }
  fd_ = std::move(fd);
  receiver_ = std::thread([this] { receive_all(); });
}

StandInStore::~StandInStore() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  if (receiver_.joinable()) receiver_.join();
  if (!folder_.empty()) {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
}

void StandInStore::receive_all() {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (stop_) return;
    }
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    char text[4096];
    iovec part{text, sizeof text};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) continue;
    std::vector<Fd> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    const std::string_view body(text, static_cast<std::size_t>(got));
    std::lock_guard guard(lock_);
    if (field(body, "FDSTORE") == "1") {
      const std::string name = field(body, "FDNAME");
      for (Fd& fd : fds) stored_.emplace_back(name, std::move(fd));
    } else if (field(body, "FDSTOREREMOVE") == "1") {
      const std::string name = field(body, "FDNAME");
      std::erase_if(stored_, [&name](const auto& entry) { return entry.first == name; });
    } else if (field(body, "BARRIER") == "1") {
      ++barriers_;  // its descriptor is closed as `fds` goes
    } else {
      messages_.emplace_back(body);
    }
    arrived_.notify_all();
  }
}

std::vector<std::string> StandInStore::names() {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  for (const auto& entry : stored_) names.push_back(entry.first);
  return names;
}

std::vector<std::pair<std::string, int>> StandInStore::stored() {
  std::lock_guard guard(lock_);
  std::vector<std::pair<std::string, int>> list;
  for (const auto& entry : stored_) list.emplace_back(entry.first, entry.second.get());
  return list;
}

bool StandInStore::wait_for_names(const std::function<bool(const std::vector<std::string>&)>& done,
                                  std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(names())) return true;
    std::unique_lock guard(lock_);
    if (arrived_.wait_until(guard, until) == std::cv_status::timeout) {
      guard.unlock();
      return done(names());
    }
  }
}

bool StandInStore::wait_for_message(const std::string& message, std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return arrived_.wait_for(guard, timeout, [&] {
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
  });
}

std::size_t StandInStore::barriers() {
  std::lock_guard guard(lock_);
  return barriers_;
}

void StandInStore::drop(const std::string& name) {
  std::lock_guard guard(lock_);
  std::erase_if(stored_, [&name](const auto& entry) { return entry.first == name; });
}

}  // namespace orvane::test
