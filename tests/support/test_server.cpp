#include "test_server.hpp"

#include <asio/co_spawn.hpp>
#include <future>

#include "orvane_helper/serve.hpp"

namespace orvane::test {

TestServer::TestServer(RelaySettings relay_settings) {
  auto built = Runtime::build(2);
  if (!built) throw std::runtime_error("runtime: " + built.error().text());
  runtime_ = std::move(built).value();
  relays_ = std::make_unique<RelayService>(*runtime_, relay_settings);
  // Set once: with the port when listening, or with 0 when serve fails before that.
  auto listening = std::make_shared<std::promise<std::uint16_t>>();
  auto announced = std::make_shared<bool>(false);
  ServeOptions options;
  options.port = 0;
  options.on_listening = [listening, announced](std::uint16_t port) {
    *announced = true;
    listening->set_value(port);
  };
  asio::co_spawn(runtime_->main_context(),
                 serve(coordinator_, *runtime_, *relays_, std::move(options)),
                 [this, listening, announced](std::exception_ptr, std::optional<Error> result) {
                   result_ = std::move(result);
                   if (!*announced) listening->set_value(0);
                 });
  auto port = listening->get_future();
  main_thread_ = std::thread([this] { runtime_->main_context().run(); });
  port_ = port.get();
}

std::optional<Error> TestServer::stop() {
  if (!stopped_) {
    stopped_ = true;
    coordinator_.trigger();
    main_thread_.join();
  }
  return result_;
}

TestServer::~TestServer() {
  stop();
  runtime_.reset();
  relays_.reset();
}

}  // namespace orvane::test
