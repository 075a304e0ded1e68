// The whole road of one relay against the built binary: ask for a relay over HTTP, talk through
// it, and see the console lines; then a stop while a relay is carrying traffic.
#include <gtest/gtest.h>
#include <signal.h>

#include "confinement_expectation.hpp"
#include "helper_process.hpp"
#include "test_socket.hpp"

namespace orvane::test {
namespace {

TEST(RelayRoad, PageAsksTalksAndTheRelayReports) {
  auto target = TestListener::listen("127.0.0.61", 8083);
  ASSERT_TRUE(target.has_value());
  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_out_line(kListening));

  int port = request_relay("127.0.0.61");
  ASSERT_GE(port, kFirstRelayPort);
  ASSERT_LT(port, kRelayPortsEnd);
  TestSocket client = TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_TRUE(client.valid());
  TestSocket upstream = target->accept();
  ASSERT_TRUE(upstream.valid());

  ASSERT_TRUE(client.send_all("hello target"));
  EXPECT_EQ(upstream.read_exact(12), "hello target");
  ASSERT_TRUE(upstream.send_all("hello page"));
  EXPECT_EQ(client.read_exact(10), "hello page");
  client.shutdown_write();
  EXPECT_EQ(upstream.read_until_close(), "");
  upstream.close();
  EXPECT_EQ(client.read_until_close(), "");

  std::string connected = "Client connected on proxy port " + std::to_string(port);
  std::string disconnected = "Client disconnected from proxy port " + std::to_string(port);
  ASSERT_TRUE(helper.wait_for_out_line(disconnected));
  EXPECT_EQ(helper.out_lines(), (std::vector<std::string>{kListening, connected, disconnected}));

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.err_lines(), expected_err_lines());
}

TEST(RelayRoad, StopWhileRelayCarriesTrafficClosesItSilently) {
  auto target = TestListener::listen("127.0.0.62", 8083);
  ASSERT_TRUE(target.has_value());
  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_out_line(kListening));
  int port = request_relay("127.0.0.62");
  ASSERT_GT(port, 0);
  TestSocket client = TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(port));
  TestSocket upstream = target->accept();
  ASSERT_TRUE(client.send_all("data"));
  ASSERT_EQ(upstream.read_exact(4), "data");

  helper.signal(SIGINT);
  EXPECT_EQ(helper.wait_exit(), 0);
  bool closed = false;
  client.read_until_close(3000ms, &closed);
  EXPECT_TRUE(closed);
  upstream.read_until_close(3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(helper.out_lines(),
            (std::vector<std::string>{kListening,
                                      "Client connected on proxy port " + std::to_string(port),
                                      "Shutdown signal received, stopping Orvane helper"}));
}

// With the open-files limit reached by waiting relays, a relay request is refused with 503 as when
// every port is taken, though most ports are free, and standard error says why, once. The waiting
// relays are unharmed: none of them ends for want of a descriptor while no client has come.
TEST(RelayRoad, OutOfDescriptorsARelayRequestIsRefusedAndSaysWhy) {
  HelperProcess helper(at_descriptor_limit(40));
  ASSERT_TRUE(helper.wait_for_out_line(kListening));
  TestSocket control = TestSocket::connect("127.0.0.1", kControlPort);
  ASSERT_TRUE(control.valid());
  const std::string request =
      "POST /wsproxy HTTP/1.1\r\ncontent-length: 21\r\n\r\n{\"host\": \"127.0.0.1\"}";
  int granted = 0, refused = 0;
  for (int i = 0; i < 60 && refused < 5; ++i) {
    ASSERT_TRUE(control.send_all(request));
    const std::string answer = control.read_until("}", 3000ms);
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
      ASSERT_EQ(refused, 0) << "a port after a refusal: a waiting relay gave its descriptor up";
      ++granted;
      continue;
    }
    ASSERT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\n{\"success\": false}"), std::string::npos) << answer;
    ++refused;
  }
  EXPECT_GT(granted, 0);
  EXPECT_LT(granted, 40);
  ASSERT_EQ(refused, 5);
  const std::string line = "Error opening relay port: socket: Too many open files (os error 24)";
  EXPECT_EQ(helper.wait_for_err_prefix("Error opening relay port: "), line);

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.err_lines(), expected_err_lines({line}));
  EXPECT_EQ(
      helper.out_lines(),
      (std::vector<std::string>{kListening, "Shutdown signal received, stopping Orvane helper"}));
}

}  // namespace
}  // namespace orvane::test
