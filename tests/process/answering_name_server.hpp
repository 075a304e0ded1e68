// AnsweringNameServer: a name server on 127.0.0.1:53, over UDP and over TCP, that answers A
// queries for the names it is given with their IPv4 address, any other query for those names with
// no records, and every other name with "no such name". Meant for a network namespace of the
// test's own, whose resolv.conf names 127.0.0.1 (with "options use-vc" to make lookups use TCP).
// It counts the queries it took over each transport.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "name_server_port.hpp"

namespace orvane::test {

class AnsweringNameServer {
 public:
  // `addresses`: lower-case name (no final dot) -> IPv4 address text.
  explicit AnsweringNameServer(std::map<std::string, std::string> addresses);
  ~AnsweringNameServer();
  AnsweringNameServer(const AnsweringNameServer&) = delete;
  AnsweringNameServer& operator=(const AnsweringNameServer&) = delete;

  // False when 127.0.0.1:53 could not be taken.
  bool listening() const { return thread_.joinable(); }
  long udp_queries() const { return udp_queries_; }
  long tcp_queries() const { return tcp_queries_; }

 private:
  void run();
  std::string answer(const std::string& query) const;

  std::map<std::string, std::string> addresses_;
  NameServerPort port_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> udp_queries_{0};
  std::atomic<long> tcp_queries_{0};
  std::thread thread_;
};

}  // namespace orvane::test
