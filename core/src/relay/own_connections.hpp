// OwnConnections: the helper's own outgoing connections (each relay's to its target), named by the
// inode of their sockets, so that no relay takes one of them as its client: a relay to a loopback
// target at the port of another relay would otherwise join the two, and since the helper's own
// connection carries the helper's uid, it would take the relay of whoever runs the helper.
//
// A socket is added before it connects and stays until it is closed (Entry), so a relay that
// accepts the connection before the connecting task has even seen it complete still finds it.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace orvane {

class OwnConnections {
 public:
  // The mark of one socket, removed when destroyed. Movable.
  class Entry {
   public:
    Entry() = default;
    Entry(OwnConnections* owner, std::uint64_t inode) : owner_(owner), inode_(inode) {}
    Entry(Entry&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), inode_(other.inode_) {}
    Entry& operator=(Entry&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        inode_ = other.inode_;
      }
      return *this;
    }
    ~Entry() { reset(); }
    void reset() {
      if (owner_) owner_->remove(inode_);
      owner_ = nullptr;
    }

   private:
    OwnConnections* owner_ = nullptr;
    std::uint64_t inode_ = 0;
  };

  Entry add(std::uint64_t inode) {
    std::lock_guard guard(lock_);
    inodes_.insert(inode);
    return Entry(this, inode);
  }
  bool contains(std::uint64_t inode) const {
    std::lock_guard guard(lock_);
    return inodes_.count(inode) != 0;
  }

 private:
  void remove(std::uint64_t inode) {
    std::lock_guard guard(lock_);
    auto found = inodes_.find(inode);
    if (found != inodes_.end()) inodes_.erase(found);
  }

  mutable std::mutex lock_;
  std::unordered_multiset<std::uint64_t> inodes_;
};

}  // namespace orvane
