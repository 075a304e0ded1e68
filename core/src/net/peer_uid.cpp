#include "net/peer_uid.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "orvane_helper/owned_fd.hpp"

namespace orvane {
namespace {

using asio::ip::tcp;

constexpr uid_t kDefaultOverflowUid = 65534;

uid_t read_overflow_uid() {
  OwnedFd fd(::open("/proc/sys/fs/overflowuid", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return kDefaultOverflowUid;
  char text[16] = {};
  ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return kDefaultOverflowUid;
  uid_t value = 0;
  bool digits = false;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uid_t>(text[i] - '0');
    digits = true;
    if (value > 0xFFFFFF) return kDefaultOverflowUid;
  }
  return digits ? value : kDefaultOverflowUid;
}

// Read while the process starts, before main: the helper confines itself early, and /proc is
// out of its reach from then on.
const uid_t kOverflowUid = read_overflow_uid();

// An inet_diag_sockid's address fields for one end: IPv4 in the first word, IPv6 in all four,
// network byte order either way.
void put_address(const asio::ip::address& address, __be32 (&field)[4]) {
  std::memset(field, 0, sizeof field);
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(field, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(field, bytes.data(), bytes.size());
  }
}

// Two requests for each connection asked about (see identify_peers).
constexpr std::size_t kMaxRequests = 2 * kMaxPeersAsked;

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The process's one socket-diagnostics socket, opened once and kept. A lookup then takes no
// descriptor of its own, so it keeps working while descriptors run short (a relay request is then
// refused for want of a port, as before, not for want of a lookup), and it costs two system calls
// fewer. One lookup at a time uses it: the kernel answers while it takes the request, so the lock
// is held for the few microseconds of one request and answer.
class DiagnosticsChannel {
 public:
  // Room for one answer to an exact lookup: a header, the socket's description and a few short
  // attributes.
  static constexpr std::size_t kAnswerSize = 1024;

  static DiagnosticsChannel& instance() {
    // Never destroyed: a worker may still ask while the process exits.
    static auto* channel = new DiagnosticsChannel;
    return *channel;
  }

  std::optional<Error> open() {
    std::lock_guard guard(lock_);
    return open_locked();
  }

  // Sends every request of `requests` (their sequence numbers set here) in one message and reads
  // the answer to each into its place in `answers`: the answer's length, or why there is none.
  std::vector<Result<std::size_t>> ask_all(std::span<DiagRequest> requests,
                                           std::span<std::array<char, kAnswerSize>> answers) {
    std::lock_guard guard(lock_);
    std::vector<Result<std::size_t>> sizes;
    if (auto failure = open_locked()) {
      sizes.assign(requests.size(), *failure);
      return sizes;
    }
    const std::uint32_t first = sequence_ + 1;
    for (DiagRequest& request : requests) request.header.nlmsg_seq = ++sequence_;
    sizes = exchange_all(requests, answers, first);
    // A socket that failed or fell behind is not trusted again: the next lookup opens a new one.
    for (const auto& size : sizes) {
      if (!size) {
        close_locked();
        break;
      }
    }
    return sizes;
  }

 private:
  std::optional<Error> open_locked() {
    if (fd_.valid()) return std::nullopt;
    // Exactly this call: the process's system-call filter allows netlink for socket diagnostics
    // only, in this form.
    fd_ = OwnedFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd_.valid()) return Error::system(errno).in_context("socket AF_NETLINK NETLINK_SOCK_DIAG");
    return std::nullopt;
  }

  void close_locked() { fd_.reset(); }

  // The kernel takes the requests of one message one after another and answers each (a socket or
  // an error) while it takes them, so the answers are all waiting once the send returns, and one
  // recvmmsg reads them. Answers to earlier requests that came too late are passed over.
  std::vector<Result<std::size_t>> exchange_all(std::span<const DiagRequest> requests,
                                                std::span<std::array<char, kAnswerSize>> answers,
                                                std::uint32_t first) {
    const std::size_t count = requests.size();
    std::vector<Result<std::size_t>> sizes(count,
                                           Error::fixed("socket diagnostics did not answer"));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_.get(), requests.data(), requests.size_bytes(), 0,
                      reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      sizes.assign(count, Error::system(errno).in_context("sendto socket diagnostics"));
      return sizes;
    }
    if (static_cast<std::size_t>(sent) != requests.size_bytes()) {
      sizes.assign(count, Error::fixed("socket diagnostics took part of the request"));
      return sizes;
    }

    // Answers land here and go to their request's place by sequence number: one that names no
    // request of this batch (a late answer to an earlier one) is passed over.
    std::array<std::array<char, kAnswerSize>, kMaxRequests> landed;
    std::array<iovec, kMaxRequests> parts;
    std::array<mmsghdr, kMaxRequests> messages;
    std::size_t answered = 0;
    const auto until = std::chrono::steady_clock::now() + kDiagnosticsWait;
    while (answered < count) {
      const std::size_t slots = count - answered;
      for (std::size_t i = 0; i < slots; ++i) {
        parts[i] = {landed[i].data(), landed[i].size()};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(fd_.get(), messages.data(), static_cast<unsigned>(slots),
                           MSG_DONTWAIT | MSG_TRUNC, nullptr);
      if (got > 0) {
        for (int i = 0; i < got; ++i) {
          const std::size_t size = messages[i].msg_len;
          if (size < sizeof(nlmsghdr) || size > kAnswerSize) continue;
          nlmsghdr header;
          std::memcpy(&header, landed[i].data(), sizeof header);
          const std::uint32_t index = header.nlmsg_seq - first;
          if (index >= count || sizes[index]) continue;
          std::memcpy(answers[index].data(), landed[i].data(), size);
          sizes[index] = size;
          ++answered;
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        const Error failure = Error::system(errno).in_context("recvmmsg from socket diagnostics");
        for (auto& size : sizes) {
          if (!size) size = failure;
        }
        return sizes;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return sizes;
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
        const Error failure = Error::system(errno).in_context("poll socket diagnostics");
        for (auto& size : sizes) {
          if (!size) size = failure;
        }
        return sizes;
      }
    }
    return sizes;
  }

  std::mutex lock_;
  OwnedFd fd_;
  std::uint32_t sequence_ = 0;
};

// The other end is no more: the system's own cause for it, as getpeername gives it.
Error peer_gone() { return Error::system(ENOTCONN); }

// The socket an answer describes; the other end is gone when the kernel has none with the 4-tuple.
Result<inet_diag_msg> read_socket(const char* data, std::size_t size) {
  if (size < sizeof(nlmsghdr)) return Error::fixed("malformed answer from socket diagnostics");
  nlmsghdr header;
  std::memcpy(&header, data, sizeof header);
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > size)
    return Error::fixed("malformed answer from socket diagnostics");
  if (header.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr failure;
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof failure))
      return Error::fixed("malformed answer from socket diagnostics");
    std::memcpy(&failure, data + NLMSG_HDRLEN, sizeof failure);
    if (failure.error == -ENOENT) return peer_gone();
    return Error::system(-failure.error).in_context("socket diagnostics");
  }
  inet_diag_msg found;
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof found))
    return Error::fixed("malformed answer from socket diagnostics");
  std::memcpy(&found, data + NLMSG_HDRLEN, sizeof found);
  return found;
}

// The owner and inode of the other end, from the answers about it and about our own socket, once
// both are known to be the sockets of this one connection.
Result<PeerSocket> read_answers(const char* peer_data, std::size_t peer_size, const char* own_data,
                                std::size_t own_size, const inet_diag_req_v2& asked,
                                std::uint64_t own_inode) {
  // Another inode: ours is not the socket that holds the 4-tuple now (it was reset, and the kernel
  // found a new connection from the same end, or the listener).
  auto own = read_socket(own_data, own_size);
  if (!own) return own.error();
  if (own->idiag_inode != own_inode) return peer_gone();
  auto found = read_socket(peer_data, peer_size);
  if (!found) return found.error();
  // A lookup that finds no connection falls back to a listener on the asked local port: its
  // remote port reads 0, never the port of our own end.
  if (found->id.idiag_sport != asked.id.idiag_sport ||
      found->id.idiag_dport != asked.id.idiag_dport || found->idiag_state == TCP_LISTEN)
    return peer_gone();
  // No inode: no process holds the socket (closed, or in TIME_WAIT, whose uid reads 0).
  if (found->idiag_inode == 0) return peer_gone();
  const auto uid = static_cast<uid_t>(found->idiag_uid);
  if (uid == kOverflowUid)
    return Error::fixed("the other end belongs to a user outside this user namespace");
  return PeerSocket{uid, found->idiag_inode};
}

// The request for the socket whose local end is `source` and whose remote end is `destination`
// (both of one family).
DiagRequest diag_request(const tcp::endpoint& source, const tcp::endpoint& destination) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& asked = request.body;
  asked.sdiag_family = source.address().is_v4() ? AF_INET : AF_INET6;
  asked.sdiag_protocol = IPPROTO_TCP;
  asked.idiag_states = ~0u;
  asked.id.idiag_sport = htons(source.port());
  asked.id.idiag_dport = htons(destination.port());
  put_address(source.address(), asked.id.idiag_src);
  put_address(destination.address(), asked.id.idiag_dst);
  asked.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  asked.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

Result<tcp::endpoint> socket_end(int fd, bool peer) {
  tcp::endpoint end;
  socklen_t size = static_cast<socklen_t>(end.capacity());
  int done = peer ? ::getpeername(fd, end.data(), &size) : ::getsockname(fd, end.data(), &size);
  if (done != 0) return Error::system(errno).in_context(peer ? "getpeername" : "getsockname");
  const int family = end.data()->sa_family;
  if (size > end.capacity() || (family != AF_INET && family != AF_INET6))
    return Error::fixed("not an internet socket");
  end.resize(size);
  return end;
}

}  // namespace

uid_t overflow_uid() { return kOverflowUid; }

std::optional<Error> open_peer_lookup() { return DiagnosticsChannel::instance().open(); }

bool peer_has_gone(const Error& error) { return error.is_system() && error.code() == ENOTCONN; }

std::vector<Result<PeerSocket>> identify_peers(const tcp::endpoint& local,
                                               std::span<const AcceptedConnection> connections) {
  if (connections.size() > kMaxPeersAsked) connections = connections.first(kMaxPeersAsked);
  // Two requests for each connection, in this order: the other end's socket, then our own.
  std::array<DiagRequest, kMaxRequests> requests;
  std::array<std::uint64_t, kMaxPeersAsked> own_inodes;
  std::array<std::size_t, kMaxPeersAsked> request_of;
  std::vector<std::optional<Error>> refused(connections.size());
  std::size_t asked = 0;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const AcceptedConnection& connection = connections[i];
    if (local.address().is_v4() != connection.remote.address().is_v4()) {
      refused[i] = Error::fixed("the ends of the connection differ in address family");
      continue;
    }
    struct stat status {};
    if (::fstat(connection.fd, &status) != 0) {
      refused[i] = Error::system(errno).in_context("fstat");
      continue;
    }
    own_inodes[i] = static_cast<std::uint64_t>(status.st_ino);
    request_of[i] = asked;
    requests[asked++] = diag_request(connection.remote, local);
    requests[asked++] = diag_request(local, connection.remote);
  }
  std::array<std::array<char, DiagnosticsChannel::kAnswerSize>, kMaxRequests> answers;
  auto sizes = DiagnosticsChannel::instance().ask_all(std::span(requests.data(), asked),
                                                      std::span(answers.data(), asked));
  std::vector<Result<PeerSocket>> found;
  found.reserve(connections.size());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (refused[i]) {
      found.emplace_back(*refused[i]);
      continue;
    }
    const std::size_t peer = request_of[i];
    const std::size_t own = peer + 1;
    if (!sizes[peer] || !sizes[own]) {
      found.emplace_back(!sizes[peer] ? sizes[peer].error() : sizes[own].error());
      continue;
    }
    found.push_back(read_answers(answers[peer].data(), *sizes[peer], answers[own].data(),
                                 *sizes[own], requests[peer].body, own_inodes[i]));
  }
  return found;
}

Result<PeerSocket> identify_peer(int connection) {
  auto local = socket_end(connection, false);
  if (!local) return local.error();
  auto remote = socket_end(connection, true);
  if (!remote) return remote.error();
  const AcceptedConnection accepted{connection, *remote};
  return identify_peers(*local, std::span(&accepted, 1)).front();
}

}  // namespace orvane
