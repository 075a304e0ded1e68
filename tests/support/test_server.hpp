// TestServer: a helper (orvane_helper/helper.hpp) run in-process on an ephemeral loopback port,
// with two workers, served on a thread of its own. Stopped at destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "orvane_helper/error.hpp"
#include "orvane_helper/helper.hpp"
#include "orvane_helper/settings.hpp"

namespace orvane::test {

class TestServer {
 public:
  explicit TestServer(RelaySettings relay_settings = {}, ShareLimits shares = {},
                      std::string subordinate_ids = "/etc/subuid");
  ~TestServer();

  std::uint16_t port() const { return port_; }
  // Stops the helper and waits for its control server to end; its outcome.
  std::optional<Error> stop();

 private:
  std::unique_ptr<Helper> helper_;
  std::thread serving_;
  std::uint16_t port_ = 0;
  std::optional<Error> result_;
  bool stopped_ = false;
};

}  // namespace orvane::test
