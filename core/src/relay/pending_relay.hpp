// PendingRelay: a relay whose listener holds its port but whose task has not started yet.
//
// launch() starts the detached one-shot relay on its own strand; the accept deadline counts from
// there. Destroying a pending relay that was never launched closes its listener and gives its
// port back. Movable, not copyable; used by one task at a time.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "orvane_helper/relay_service.hpp"

namespace orvane {

class BlockingPool;

// Marks a port as held by a live relay of `ports` for as long as it lives, however the relay ends
// (cancellation included).
class HeldPortEntry {
 public:
  HeldPortEntry(std::shared_ptr<RelayService::HeldPorts> ports, std::uint16_t port);
  HeldPortEntry(HeldPortEntry&& other) noexcept;
  HeldPortEntry& operator=(HeldPortEntry&&) = delete;
  ~HeldPortEntry();

 private:
  std::shared_ptr<RelayService::HeldPorts> ports_;
  std::uint16_t port_;
};

class PendingRelay {
 public:
  struct Parts {
    asio::io_context& worker;
    asio::ip::tcp::acceptor listener;
    std::string target;  // "host:port"
    BlockingPool& lookups;
    std::chrono::milliseconds accept_deadline;
    HeldPortEntry entry;
  };

  PendingRelay(Parts parts, std::uint16_t port) : parts_(std::move(parts)), port_(port) {}
  PendingRelay(PendingRelay&&) = default;
  PendingRelay& operator=(PendingRelay&&) = delete;

  std::uint16_t port() const { return port_; }
  void launch() &&;

 private:
  Parts parts_;
  std::uint16_t port_;
};

}  // namespace orvane
