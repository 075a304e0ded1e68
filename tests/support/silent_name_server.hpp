// SilentNameServer: a name server on 127.0.0.1:53 that takes every query, over UDP and over TCP,
// and answers none, for tests of what the helper does while its lookups hang. Meant for a network
// namespace of the test's own, whose resolv.conf names 127.0.0.1.
//
// It keeps the bytes it received, so that a test can tell each lookup has begun, and counts
// queries (datagrams and TCP connections). TCP connections are held open until it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "name_server_port.hpp"

namespace orvane::test {

class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // False when 127.0.0.1:53 could not be taken.
  bool listening() const { return thread_.joinable(); }
  long queries() const { return queries_; }
  // Waits until a query naming each of `labels` has arrived.
  bool wait_for_queries(const std::vector<std::string>& labels, std::chrono::milliseconds timeout);

 private:
  void run();

  NameServerPort port_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> queries_{0};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::string received_;
};

}  // namespace orvane::test
