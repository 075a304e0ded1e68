/*
 * Starts a helper on port 0, runs it on a thread and blocks the constructor until the promise
 * yields the announced port, or 0 when run() ended without one. stop() joins that thread before it
 * reads result_.
 */
#include "test_server.hpp"

#include <future>
#include <stdexcept>
#include <utility>

namespace orvane::test {

TestServer::TestServer(RelaySettings relay_settings, ShareLimits shares,
                       std::string subordinate_ids) {
  // Set once: with the port when listening, or with 0 when the server fails before that.
  auto listening = std::make_shared<std::promise<std::uint16_t>>();
  auto announced = std::make_shared<bool>(false);
  HelperSettings settings;
  settings.worker_threads = 2;
  settings.relays = relay_settings;
  settings.shares = shares;
  settings.subordinate_ids = std::move(subordinate_ids);
  settings.control.port = 0;
  settings.control.on_listening = [listening, announced](std::uint16_t port) {
    *announced = true;
    listening->set_value(port);
  };
  auto started = Helper::start(std::move(settings));
  if (!started) throw std::runtime_error("runtime: " + started.error().text());
  helper_ = std::move(started).value();
  auto port = listening->get_future();
  serving_ = std::thread([this, listening, announced] {
    result_ = helper_->run();
    // A promise takes one value; a second set_value would throw.
    if (!*announced) listening->set_value(0);
  });
  port_ = port.get();
}

std::optional<Error> TestServer::stop() {
  // A thread can be joined only once, and the destructor calls stop() again after a test has.
  if (!stopped_) {
    stopped_ = true;
    helper_->stop();
    serving_.join();
  }
  return result_;
}

TestServer::~TestServer() {
  stop();
  helper_.reset();
}

}  // namespace orvane::test
