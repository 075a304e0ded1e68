// Blocking loopback sockets for tests, every wait bounded by a deadline so a broken server fails
// the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::test {

using namespace std::chrono_literals;

class TestSocket {
 public:
  TestSocket() = default;
  explicit TestSocket(int fd) : fd_(fd) {}
  TestSocket(TestSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TestSocket& operator=(TestSocket&& other) noexcept;
  ~TestSocket();

  // Connects to address:port (IPv4); an invalid socket when the connection fails.
  static TestSocket connect(std::string_view address, std::uint16_t port);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send_all(std::string_view data);
  // Reads until `total` bytes have arrived, end of stream, an error, or the timeout.
  std::string read_exact(std::size_t total, std::chrono::milliseconds timeout = 5000ms);
  // Reads until the peer ends the stream (or errors), within the timeout. `closed` tells which.
  std::string read_until_close(std::chrono::milliseconds timeout = 5000ms, bool* closed = nullptr);
  // Reads until `marker` appears; returns everything read so far.
  std::string read_until(std::string_view marker, std::chrono::milliseconds timeout = 5000ms);
  // True when nothing arrives and the stream stays open for `quiet`.
  bool stays_silent(std::chrono::milliseconds quiet);
  void shutdown_write();
  void reset();  // close with an RST (SO_LINGER 0)
  void close();

 private:
  int fd_ = -1;
};

// A listener on address:port (port 0 picks one); accept() waits up to the timeout.
class TestListener {
 public:
  static std::optional<TestListener> listen(std::string_view address, std::uint16_t port);
  TestListener(TestListener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
    other.fd_ = -1;
  }
  ~TestListener();
  TestSocket accept(std::chrono::milliseconds timeout = 5000ms);
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  TestListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

// The response head's "date" value replaced by a fixed text, so exact bytes can be compared.
std::string mask_date(std::string response);

}  // namespace orvane::test
