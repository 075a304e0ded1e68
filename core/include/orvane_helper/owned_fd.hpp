// OwnedFd: a descriptor this code owns, closed when the owner is destroyed or reset. Wherever a
// descriptor crosses an interface (a listener passed at start, an accepted or a new socket on its
// way to the reactor), it crosses as an OwnedFd, so whoever holds it last closes it, on every
// failure path too, and no interface needs a clause of its own about closing.
#pragma once

#include <unistd.h>

#include <utility>

namespace orvane {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it (to an owner that closes it itself).
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace orvane
