// NameServerPort: the two sockets of a test's own name server on 127.0.0.1:53, a UDP socket and a
// TCP listener, both bound or neither; closed when it is destroyed. Meant for a network namespace
// of the test's own, whose resolv.conf names 127.0.0.1.
#pragma once

#include "loopback.hpp"

namespace orvane::test {

class NameServerPort {
 public:
  NameServerPort();

  // False when 127.0.0.1:53 could not be taken.
  bool open() const { return udp_.valid() && tcp_.valid(); }
  int udp() const { return udp_.get(); }
  int tcp() const { return tcp_.get(); }

 private:
  Fd udp_;
  Fd tcp_;
};

}  // namespace orvane::test
