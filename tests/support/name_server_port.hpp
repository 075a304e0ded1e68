// NameServerPort: the two sockets of a test's own name server on 127.0.0.1:53, a UDP socket and a
// TCP listener, both bound or neither; closed when it is destroyed. Meant for a network namespace
// of the test's own, whose resolv.conf names 127.0.0.1.
#pragma once

namespace orvane::test {

class NameServerPort {
 public:
  NameServerPort();
  ~NameServerPort();
  NameServerPort(const NameServerPort&) = delete;
  NameServerPort& operator=(const NameServerPort&) = delete;

  // False when 127.0.0.1:53 could not be taken.
  bool open() const { return udp_ >= 0 && tcp_ >= 0; }
  int udp() const { return udp_; }
  int tcp() const { return tcp_; }

 private:
  int udp_ = -1;
  int tcp_ = -1;
};

}  // namespace orvane::test
