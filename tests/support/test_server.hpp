// TestServer: the real control server run in-process on an ephemeral loopback port, with its own
// runtime (two workers) and relay service. Stopped through its coordinator at destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "orvane_helper/error.hpp"
#include "orvane_helper/relay_service.hpp"
#include "orvane_helper/runtime.hpp"
#include "orvane_helper/shutdown_coordinator.hpp"

namespace orvane::test {

class TestServer {
 public:
  explicit TestServer(RelaySettings relay_settings = {});
  ~TestServer();

  std::uint16_t port() const { return port_; }
  Runtime& runtime() { return *runtime_; }
  // Triggers shutdown and waits for serve to return; its result.
  std::optional<Error> stop();

 private:
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<RelayService> relays_;
  ShutdownCoordinator coordinator_;
  std::thread main_thread_;
  std::uint16_t port_ = 0;
  std::optional<Error> result_;
  bool stopped_ = false;
};

}  // namespace orvane::test
