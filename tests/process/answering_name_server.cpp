#include "answering_name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

namespace orvane::test {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr unsigned kTypeA = 1;

void put16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

// Reads from `fd` until `size` bytes have come or a second has passed.
bool read_full(int fd, char* data, std::size_t size) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t done = 0;
  while (done < size && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return done == size;
}

}  // namespace

AnsweringNameServer::AnsweringNameServer(std::map<std::string, std::string> addresses)
    : addresses_(std::move(addresses)) {
  if (port_.open()) thread_ = std::thread([this] { run(); });
}

AnsweringNameServer::~AnsweringNameServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

// The answer to one query: its header and question echoed, with an A record when the name is
// known and the type is A; empty when the query cannot be parsed.
std::string AnsweringNameServer::answer(const std::string& query) const {
  if (query.size() < kHeaderSize + 5) return {};
  std::size_t at = kHeaderSize;
  std::string name;
  while (at < query.size() && query[at] != 0) {
    auto length = static_cast<unsigned char>(query[at]);
    if (length > 63 || at + 1 + length >= query.size()) return {};
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < length; ++i) {
      name.push_back(
          static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + 1 + i]))));
    }
    at += 1 + length;
  }
  std::size_t question_end = at + 5;
  if (question_end > query.size()) return {};
  unsigned type =
      (static_cast<unsigned char>(query[at + 1]) << 8) | static_cast<unsigned char>(query[at + 2]);
  auto known = addresses_.find(name);
  in_addr address{};
  bool answered = known != addresses_.end() && type == kTypeA &&
                  ::inet_pton(AF_INET, known->second.c_str(), &address) == 1;

  std::string out = query.substr(0, 2);  // the query's id
  // A response, recursion desired and available; "no such name" for an unknown name.
  put16(out, 0x8180 | (known == addresses_.end() ? 3 : 0));
  put16(out, 1);
  put16(out, answered ? 1 : 0);
  put16(out, 0);
  put16(out, 0);
  out.append(query, kHeaderSize, question_end - kHeaderSize);
  if (answered) {
    put16(out, 0xc000 | kHeaderSize);  // the name, pointing at the question's
    put16(out, kTypeA);
    put16(out, 1);  // class IN
    put16(out, 0);  // time to live: 60 s
    put16(out, 60);
    put16(out, 4);
    out.append(reinterpret_cast<const char*>(&address), 4);
  }
  return out;
}

void AnsweringNameServer::run() {
  while (!stopping_) {
    pollfd fds[] = {{port_.udp(), POLLIN, 0}, {port_.tcp(), POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char buffer[4096];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      ssize_t n = ::recvfrom(port_.udp(), buffer, sizeof buffer, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n > 0) {
        ++udp_queries_;
        std::string reply = answer(std::string(buffer, static_cast<std::size_t>(n)));
        if (!reply.empty()) {
          ::sendto(port_.udp(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_length);
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      int connection = ::accept4(port_.tcp(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // One connection at a time, each query length-prefixed, until the client closes.
      for (;;) {
        unsigned char prefix[2];
        if (!read_full(connection, reinterpret_cast<char*>(prefix), 2)) break;
        std::string query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]), '\0');
        if (!read_full(connection, query.data(), query.size())) break;
        ++tcp_queries_;
        std::string reply = answer(query);
        if (reply.empty()) break;
        std::string framed;
        put16(framed, static_cast<unsigned>(reply.size()));
        framed += reply;
        if (::send(connection, framed.data(), framed.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(framed.size())) {
          break;
        }
      }
      ::close(connection);
    }
  }
}

}  // namespace orvane::test
