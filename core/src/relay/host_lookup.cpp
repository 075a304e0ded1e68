#include "relay/host_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace orvane {

Error lookup_failure(int code, int errno_value) {
  const std::string failed = std::string("failed to lookup address information: ");
  // The resolver's "System error" says only that errno holds the cause: that error it is, with
  // the resolver's words as its context.
  if (code == EAI_SYSTEM)
    return Error::system(errno_value).in_context(failed + ::gai_strerror(code));
  return Error::fixed(failed + ::gai_strerror(code));
}

LookupResult lookup_host(const std::string& host, std::uint16_t port) {
  // The resolver reads a C string: a name with a NUL inside would be cut short there and resolve
  // to a different host, so it is refused as a name that does not exist.
  if (host.find('\0') != std::string::npos) return lookup_failure(EAI_NONAME, 0);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  errno = 0;
  int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (code != 0) return lookup_failure(code, errno);
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in address;
      std::memcpy(&address, entry->ai_addr, sizeof address);
      endpoints.emplace_back(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), port);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 address;
      std::memcpy(&address, entry->ai_addr, sizeof address);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), address.sin6_addr.s6_addr, bytes.size());
      endpoints.emplace_back(asio::ip::address_v6(bytes, address.sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(found);
  return endpoints;
}

}  // namespace orvane
