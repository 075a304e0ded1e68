// StandInStore: the test's own service manager for a helper that stores descriptors: a
// notification socket (a path in a private folder) whose messages a thread of its own takes as
// they come, as systemd's manager does. It keeps what "FDSTORE=1" stores, under its FDNAME,
// forgets what "FDSTOREREMOVE=1" names, answers "BARRIER=1" by closing the descriptor that came
// with it, and keeps every other message. passed() gives the stored descriptors with their names
// for the next start, as the manager passes them (after a socket unit's own listener).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.hpp"

namespace orvane::test {

using namespace std::chrono_literals;

class StandInStore {
 public:
  StandInStore();
  ~StandInStore();
  StandInStore(const StandInStore&) = delete;
  StandInStore& operator=(const StandInStore&) = delete;

  bool valid() const { return fd_.valid(); }
  std::string environment() const { return "NOTIFY_SOCKET=" + path_; }

  // The names stored now, in the order they were stored.
  std::vector<std::string> names();
  // Descriptors (this store's own; they stay open here) and their names.
  std::vector<std::pair<std::string, int>> stored();
  // Waits until `done` holds over the stored names.
  bool wait_for_names(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds timeout = 10000ms);
  // Waits until a message equal to `message` has come (kept ones: not the store's own).
  bool wait_for_message(const std::string& message, std::chrono::milliseconds timeout = 10000ms);
  std::size_t barriers();
  // Forgets a stored name, closing its descriptors (as when the manager drops one).
  void drop(const std::string& name);

 private:
  void receive_all();

  Fd fd_;
  std::string folder_, path_;
  std::thread receiver_;
  std::mutex lock_;
  std::condition_variable arrived_;
  bool stop_ = false;
  std::vector<std::pair<std::string, Fd>> stored_;
  std::vector<std::string> messages_;
  std::size_t barriers_ = 0;
};

}  // namespace orvane::test
