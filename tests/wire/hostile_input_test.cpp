// The control server against peers that try to make it hold memory, leave relays behind or smuggle
// requests: over real sockets, against the real server with a relay service of the test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "console_capture.hpp"
#include "http/request_head.hpp"
#include "server/head_budget.hpp"
#include "test_server.hpp"
#include "test_socket.hpp"

namespace orvane::test {
namespace {

using console::Stream;

// A few ports of their own, away from the fixed range, so the test knows which port comes next.
const RelaySettings kRelays{.first_port = 47110,
                            .ports_end = 47113,
                            .target_port = 8083,
                            .accept_deadline = std::chrono::seconds(5)};

class HostileInput : public ::testing::Test {
 protected:
  TestSocket connect() { return TestSocket::connect("127.0.0.1", server.port()); }

  ConsoleCapture console;
  TestServer server{kRelays};
};

// A complete relay request that arrives together with the peer's half-close gets no answer, and
// the relay set up for it is withdrawn: its port is free for the next request at once. Line ends
// after the body, which a peer may send between requests, do not change that.
TEST_F(HostileInput, AbandonedRelayRequestLeavesNoRelay) {
  struct Case {
    const char* name;
    std::string after_body;
  };
  const Case cases[] = {
      {"nothing after the body", ""},
      {"an empty line", "\r\n"},
      {"bare line feeds", "\n\n"},
      {"empty lines of both kinds", "\r\n\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    TestSocket client = connect();
    // Corked, the request leaves in one segment with the end of the stream.
    int on = 1;
    ASSERT_EQ(::setsockopt(client.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    ASSERT_TRUE(
        client.send_all(relay_request_with_body(R"({"host": "127.0.0.1"})") + c.after_body));
    client.shutdown_write();
    bool closed = false;
    EXPECT_EQ(client.read_until_close(5000ms, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(console.wait_for(Stream::err,
                                 "Error serving connection: connection closed before message "
                                 "completed"));
    EXPECT_TRUE(TestListener::listen("127.0.0.1", kRelays.first_port).has_value())
        << "the abandoned request's port is still held";
  }
  // A peer that sends a line end and waits is answered.
  TestSocket client = connect();
  ASSERT_TRUE(client.send_all(relay_request_with_body(R"({"host": "127.0.0.1"})") + "\r\n"));
  EXPECT_NE(client.read_until("}").find(R"({"success": true, "port": 47110})"), std::string::npos);
}

// Chunked framing wins over content-length, and the connection closes after the answer: the
// bytes after the chunked body are never read as a request.
TEST_F(HostileInput, ConflictingFramingClosesAfterTheAnswer) {
  TestSocket client = connect();
  ASSERT_TRUE(client.send_all(
      "POST /other HTTP/1.1\r\nhost: h\r\ncontent-length: 5\r\ntransfer-encoding: chunked\r\n\r\n"
      "0\r\n\r\n" +
      kGetRoot));
  bool closed = false;
  const std::string answer = mask_date(client.read_until_close(5000ms, &closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.find("HTTP/1.1 404 Not Found\r\n"), 0u) << answer;
  EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << "the smuggled request was answered";
}

// Empty lines before a request line are skipped, but they count toward the head size limit as
// they always did: just under it the request is served, at it the head is too large.
TEST_F(HostileInput, LeadingEmptyLinesCountTowardTheHeadLimit) {
  const std::size_t request = kGetRoot.size();
  struct Case {
    std::size_t empty_lines;
    const char* status_line;
  };
  for (Case c : {Case{http::kMaxHeadBuffered - request - 1, "HTTP/1.1 200 OK\r\n"},
                 Case{http::kMaxHeadBuffered - request + 1,
                      "HTTP/1.1 431 Request Header Fields Too Large\r\n"}}) {
    SCOPED_TRACE(c.empty_lines);
    TestSocket client = connect();
    ASSERT_TRUE(client.send_all(std::string(c.empty_lines, '\n') + kGetRoot));
    EXPECT_EQ(client.read_until("\r\n").rfind(c.status_line, 0), 0u);
  }
}

// Heads that outgrow the first read buffer draw on one budget for the whole process: once the
// unfinished heads of many connections have used it up, the next connection whose head grows gets
// 431 long before its own limit, while small requests are still answered; the budget comes back
// when those connections close.
TEST_F(HostileInput, GrownHeadsShareOneBudget) {
  const std::string start = "GET / HTTP/1.1\r\nx-filler: ";
  const std::string piece(http::kMaxHeadBuffered - 4096, 'a');  // never a complete head
  std::vector<TestSocket> holders;
  bool refused = false;
  const std::size_t most = kHeadBudgetBytes / (http::kMaxHeadBuffered / 2) + 4;
  for (std::size_t i = 0; i < most && !refused; ++i) {
    const std::size_t before = head_budget_in_use();
    TestSocket client = connect();
    ASSERT_TRUE(client.valid());
    if (!client.send_all(start + piece)) refused = true;
    // Until the server has taken the whole head (its buffer at the limit) or answered.
    for (int wait = 0; !refused && wait < 250; ++wait) {
      if (head_budget_in_use() - before == http::kMaxHeadBuffered - 8192) break;
      if (!client.stays_silent(20ms)) {
        EXPECT_EQ(client.read_until("\r\n").rfind("HTTP/1.1 431 ", 0), 0u);
        refused = true;
      }
    }
    holders.push_back(std::move(client));
  }
  EXPECT_TRUE(refused) << "no head was refused after " << holders.size() << " grown heads";
  EXPECT_LE(head_budget_in_use(), kHeadBudgetBytes);
  EXPECT_TRUE(console.wait_for(Stream::err, "Error serving connection: message head is too large"));

  TestSocket small = connect();
  ASSERT_TRUE(small.send_all(kGetRoot));
  EXPECT_EQ(small.read_until("\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);

  holders.clear();
  for (int i = 0; i < 100 && head_budget_in_use() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(head_budget_in_use(), 0u) << "closed connections kept their share";
  TestSocket grown = connect();
  ASSERT_TRUE(grown.send_all(start + std::string(100000, 'a') + "\r\n\r\n"));
  EXPECT_EQ(grown.read_until("\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}

}  // namespace
}  // namespace orvane::test
