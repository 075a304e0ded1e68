// The control server over real sockets: exact response bytes (date masked), persistence, bodies,
// automatic error answers and the console line of each failure.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.hpp"
#include "http/request_head.hpp"
#include "test_server.hpp"
#include "test_socket.hpp"

namespace orvane::test {
namespace {

// Stands in for the real date line in the expected responses. Received bytes pass through
// mask_date before they are compared, so the comparison stays exact in everything but the time.
const std::string kDate = "date: <DATE>\r\n";

// Builds the exact bytes of a 200 answer. Responses are compared whole, so the order here is part
// of the test: the CORS fields, then connection, content-length and date. `connection` is either
// empty or a complete field line with its own CRLF. For "Orvane helper" the length comes out as
// 13.
std::string ok(const std::string& body, const std::string& version = "HTTP/1.1",
               const std::string& connection = "") {
  return version + " 200 OK\r\n" + kCorsFields + connection +
         "content-length: " + std::to_string(body.size()) + "\r\n" + kDate + "\r\n" + body;
}
// Has to stay below kDate, because constants at namespace scope are initialized in the order they
// are written and this one copies kDate's text. The same goes for kRoot, which reaches kDate
// through ok().
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\n" + kCorsFields + "content-length: 0\r\n" + kDate + "\r\n";
const std::string kRoot = ok("Orvane helper");

class Http : public ::testing::Test {
 protected:
  // Each call opens a new connection to the fixture's server, so a test can hold several at once.
  TestSocket connect() { return TestSocket::connect("127.0.0.1", server.port()); }
  // True when the connection still answers a request.
  bool still_open(TestSocket& client) {
    // Needs a connection with no unread answer left on it: the next bytes read must be those of
    // the root answer. Bytes the server had left over from an earlier body would spoil the parsing
    // of this request and show up as a mismatch.
    return client.send_all(kGetRoot) && mask_date(client.read_exact(unmasked_size(kRoot))) == kRoot;
  }

  // Declared before the server so that capturing starts before the server is constructed and ends
  // after it is destroyed, since members are destroyed in reverse order.
  ConsoleCapture console;
  TestServer server;
};

// Reads one response whose masked form is `expected`.
std::string read_response(TestSocket& client, const std::string& expected,
                          std::chrono::milliseconds timeout = 5000ms) {
  // The read is sized from the expected text, so a longer answer is not noticed here: its surplus
  // stays in the stream and breaks the next read on that connection. Tests that must rule out
  // extra bytes follow up with read_until_close or another request.
  return mask_date(client.read_exact(unmasked_size(expected), timeout));
}

// One row of the routes table: the request goes out in a single send, and the response must match
// byte for byte once its date is masked.
struct Exchange {
  const char* name;
  std::string request;
  std::string response;
  // True when a second request on the same connection must be answered, false when the server must
  // close right after the response.
  bool stays_open;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in failure messages;
// without it the parameter would be dumped as raw bytes.
void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

class Answers : public Http, public ::testing::WithParamInterface<Exchange> {};

TEST_P(Answers, ExactBytesAndPersistence) {
  const Exchange& e = GetParam();
  TestSocket client = connect();
  ASSERT_TRUE(client.send_all(e.request));
  EXPECT_EQ(read_response(client, e.response), e.response);
  if (e.stays_open) {
    // The second request also proves that a body sent with the first was consumed. If the "hello"
    // of SmallBodyInSamePacket were left in the buffer, it would be taken as the start of this
    // request line.
    ASSERT_TRUE(client.send_all(kGetRoot));
    EXPECT_EQ(read_response(client, kRoot), kRoot);
  } else {
    bool closed = false;
    // An empty result means that nothing followed the response before the connection closed.
    EXPECT_EQ(client.read_until_close(3000ms, &closed), "");
    EXPECT_TRUE(closed);
  }
  // A close that follows from the protocol version, the connection field or an unread body is a
  // normal end and leaves no error line.
  EXPECT_TRUE(console.err_lines().empty());
}

// In CloseThenKeepAliveTokens the later keep-alive outweighs the earlier CLOSE. Head expects a 404
// without content-length. BodyStillOnItsWay sends 5 of 50 announced bytes: the root answer does
// not wait for the rest, and the connection closes because the missing bytes would stand where the
// next request should begin. ExpectWithoutBodySent likewise gets its final answer without a 100
// first, then the close. The names become test names, so they must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Routes, Answers,
    ::testing::Values(
        Exchange{"Root11", kGetRoot, kRoot, true},
        Exchange{"Root10", "GET / HTTP/1.0\r\n\r\n", ok("Orvane helper", "HTTP/1.0"), false},
        Exchange{"Root10KeepAlive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
                 ok("Orvane helper", "HTTP/1.0", "connection: keep-alive\r\n"), true},
        Exchange{"Root11Close", "GET / HTTP/1.1\r\nconnection: close\r\n\r\n",
                 ok("Orvane helper", "HTTP/1.1", "connection: close\r\n"), false},
        Exchange{"CloseThenKeepAliveTokens",
                 "GET / HTTP/1.1\r\nconnection: x, CLOSE\r\nconnection: keep-alive\r\n\r\n", kRoot,
                 true},
        Exchange{"RootWithQuery", "GET /?a=b HTTP/1.1\r\n\r\n", kRoot, true},
        Exchange{"Version", "GET /version?x=1 HTTP/1.1\r\n\r\n", ok("{\"version\": \"1.0.0\"}"),
                 true},
        Exchange{"AbsoluteForm", "GET http://127.0.0.1:45510/version HTTP/1.1\r\n\r\n",
                 ok("{\"version\": \"1.0.0\"}"), true},
        Exchange{"AbsoluteFormEmptyPath", "GET http://127.0.0.1:45510 HTTP/1.1\r\n\r\n", kRoot,
                 true},
        Exchange{"Preflight",
                 "OPTIONS /wsproxy HTTP/1.1\r\nOrigin: https://example.com\r\n"
                 "Access-Control-Request-Method: POST\r\n\r\n",
                 ok(""), true},
        Exchange{"Head", "HEAD / HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 404 Not Found\r\n" + kCorsFields + kDate + "\r\n", true},
        Exchange{"LeadingEmptyLinesAndBareLf", "\r\n\nGET / HTTP/1.1\nhost: h\n\n", kRoot, true},
        Exchange{"UpgradeIsIgnored",
                 "GET /chat HTTP/1.1\r\nupgrade: websocket\r\nconnection: upgrade\r\n\r\n",
                 kNotFound, true},
        Exchange{"SmallBodyInSamePacket", "GET / HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello", kRoot,
                 true},
        Exchange{"ChunkedBodyInSamePacket",
                 "GET / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                 kRoot, true},
        Exchange{"SameContentLengthTwice",
                 "GET / HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 1\r\n\r\nx", kRoot, true},
        Exchange{"BodyStillOnItsWay", "GET / HTTP/1.1\r\ncontent-length: 50\r\n\r\nhello", kRoot,
                 false},
        Exchange{"ExpectWithoutBodySent",
                 "GET / HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\n", kRoot,
                 false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Paths are matched literally, with no case folding, percent-decoding or slash merging, and
// methods are case-sensitive. The whole table runs over one connection, so each 404 must also
// leave it usable for the next row.
TEST_F(Http, NotFoundTable) {
  TestSocket client = connect();
  for (const char* line :
       {"GET /version/ HTTP/1.1", "GET /Version HTTP/1.1", "GET //version HTTP/1.1",
        "GET /%76ersion HTTP/1.1", "HEAD /version HTTP/1.1", "OPTIONS / HTTP/1.1",
        "OPTIONS * HTTP/1.1", "OPTIONS /version HTTP/1.1", "GET /wsproxy HTTP/1.1",
        "POST / HTTP/1.1", "POST /version HTTP/1.1", "get / HTTP/1.1", "PUT /wsproxy HTTP/1.1",
        "CONNECT 127.0.0.1:8083 HTTP/1.1"}) {
    SCOPED_TRACE(line);
    // rfind with position 0 is a prefix test. The HEAD row expects no content-length field, so its
    // response is shorter, and reading with the size of kNotFound would ask for bytes that do not
    // come.
    std::string expected = std::string(line).rfind("HEAD", 0) == 0
                               ? "HTTP/1.1 404 Not Found\r\n" + kCorsFields + kDate + "\r\n"
                               : kNotFound;
    ASSERT_TRUE(client.send_all(std::string(line) + "\r\n\r\n"));
    EXPECT_EQ(read_response(client, expected), expected);
  }
}

TEST_F(Http, PipelinedRequestsAnsweredInOrder) {
  TestSocket client = connect();
  ASSERT_TRUE(
      client.send_all("GET /version HTTP/1.1\r\n\r\nGET /nope HTTP/1.1\r\n\r\n" + kGetRoot));
  // The three answers are read as one block, so a swapped order or a stray byte between them fails
  // the comparison.
  std::string expected = ok("{\"version\": \"1.0.0\"}") + kNotFound + kRoot;
  EXPECT_EQ(read_response(client, expected), expected);
}

TEST_F(Http, ManyPipelinedRequestsAllAnswered) {
  // More than one yield's worth of passes, in one write.
  std::string requests;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    requests += kGetRoot;
    expected += kRoot;
  }
  TestSocket client = connect();
  ASSERT_TRUE(client.send_all(requests));
  EXPECT_EQ(read_response(client, expected), expected);
}

TEST_F(Http, AnswersWaitForAClientThatFallsBehind) {
  // More answers than both sockets' buffers hold while the client reads nothing: the server's
  // writes are cut short, and the rest follows once the client reads, every answer whole and in
  // order.
  constexpr int kRequests = 30000;
  std::string requests;
  std::string expected;
  for (int i = 0; i < kRequests; ++i) {
    requests += kGetRoot;
    expected += kRoot;
  }
  TestSocket client = connect();
  int small = 65536;  // still a window of at least one loopback segment
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  bool sent = false;
  // Sending needs its own thread. Once the server's writes are stuck it may stop taking requests,
  // so a send on the main thread could block before the first read and neither side would move
  // again.
  std::thread sender([&] { sent = client.send_all(requests); });
  // Leaves the server time to fill the socket buffers while nothing is read.
  std::this_thread::sleep_for(300ms);
  // EXPECT rather than ASSERT: returning early would destroy a thread that is still joinable,
  // which terminates the process.
  EXPECT_EQ(read_response(client, expected, 30000ms), expected);
  // The join must come before `sent` is read, as it is a plain bool written by the other thread.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST_F(Http, ContinueComesFirstOnRelayRequestOnly) {
  TestSocket client = connect();
  ASSERT_TRUE(client.send_all(
      "POST /wsproxy HTTP/1.1\r\nexpect: 100-Continue\r\ncontent-length: 2\r\n\r\n"));
  // 25 is the full length of the interim answer: 21 bytes of status line and two CRLFs. It has to
  // arrive while the body is still unsent, which shows that the server sends it before reading the
  // body. The capital C in the request checks that the expectation is matched without regard to
  // case.
  EXPECT_EQ(client.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
  // An object without a host is refused with 400. This answer comes from the relay route, so it
  // carries the CORS fields and keeps the connection open, unlike the automatic 400 of a malformed
  // head.
  ASSERT_TRUE(client.send_all("{}"));
  std::string bad =
      "HTTP/1.1 400 Bad Request\r\n" + kCorsFields + "content-length: 0\r\n" + kDate + "\r\n";
  EXPECT_EQ(read_response(client, bad), bad);
  EXPECT_TRUE(still_open(client));
}

TEST_F(Http, ContinueIgnoredForHttp10AndEmptyBody) {
  std::string bad =
      "HTTP/1.1 400 Bad Request\r\n" + kCorsFields + "content-length: 0\r\n" + kDate + "\r\n";
  {
    // HTTP/1.0 has no interim answers: the server waits for the body without a 100.
    TestSocket client = connect();
    ASSERT_TRUE(client.send_all(
        "POST /wsproxy HTTP/1.0\r\nexpect: 100-continue\r\ncontent-length: 2\r\n\r\n"));
    EXPECT_TRUE(client.stays_silent(200ms));
    ASSERT_TRUE(client.send_all("{}"));
    // Drops the first 8 characters, "HTTP/1.1", and puts the older version in their place; the
    // rest of the answer is the same. Without keep-alive, an HTTP/1.0 connection then closes.
    std::string bad10 = "HTTP/1.0" + bad.substr(8);
    EXPECT_EQ(read_response(client, bad10), bad10);
    bool closed = false;
    EXPECT_EQ(client.read_until_close(3000ms, &closed), "");
    EXPECT_TRUE(closed);
  }
  {
    // Nothing to wait for: the answer comes at once, without a 100 before it.
    TestSocket client = connect();
    ASSERT_TRUE(client.send_all(
        "POST /wsproxy HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 0\r\n\r\n"));
    EXPECT_EQ(read_response(client, bad), bad);
    EXPECT_TRUE(still_open(client));
  }
}

TEST_F(Http, RelayBodyReadAcrossPacketsAndChunks) {
  TestSocket client = connect();
  std::string bad =
      "HTTP/1.1 400 Bad Request\r\n" + kCorsFields + "content-length: 0\r\n" + kDate + "\r\n";
  ASSERT_TRUE(
      client.send_all("POST /wsproxy HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n2\r\n[]"));
  // Both bytes of the first chunk have arrived, but the body is not finished, so no answer may
  // come yet.
  EXPECT_TRUE(client.stays_silent(100ms));
  // Ends the first chunk, adds a one-byte chunk with an extension and finishes with a trailer,
  // which makes the body "[] ". That is valid JSON but not an object, hence the 400. The check
  // after it shows that the trailer was consumed too and not left for the next request.
  ASSERT_TRUE(client.send_all("\r\n1;ext=1\r\n \r\n0\r\ntrailer: x\r\n\r\n"));
  EXPECT_EQ(read_response(client, bad), bad);
  EXPECT_TRUE(still_open(client));
}

// A head the server refuses by itself, before any route sees it.
struct Rejection {
  const char* name;
  std::string request;
  std::string status_line;
  // The text that follows "Error serving connection: " on standard error.
  std::string console;
};

void PrintTo(const Rejection& r, std::ostream* os) { *os << r.name; }

class Rejections : public Http, public ::testing::WithParamInterface<Rejection> {};

// Gives every field its own name, x-f0, x-f1 and so on, so that the count is what reaches the
// limit and not a repeated field.
std::string fields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "x-f" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST_P(Rejections, AutomaticAnswerThenCloseThenLine) {
  const Rejection& r = GetParam();
  TestSocket client = connect();
  ASSERT_TRUE(client.send_all(r.request));
  // These answers have no CORS fields and announce the close, which tells them apart from a
  // route's own 400.
  std::string expected =
      r.status_line + "\r\nconnection: close\r\ncontent-length: 0\r\n" + kDate + "\r\n";
  bool closed = false;
  EXPECT_EQ(mask_date(client.read_until_close(5000ms, &closed)), expected);
  EXPECT_TRUE(closed);
  // The line may be printed after the client has seen the close, so it is waited for instead of
  // being read at once.
  EXPECT_TRUE(console.wait_for(console::Stream::err, "Error serving connection: " + r.console));
}

// A function because two tests use the rows: the wire test below and the check that the error
// table is covered. TargetTooLong has a slash and 65534 letters, 65535 bytes in all, one more than
// LimitsAtTheirBoundaryAreServed sends; TooManyFields is likewise one field over.
// HugeContentLength is 2^64 - 2, which still fits in 64 bits, and is answered as too large (431)
// instead of malformed (400).
std::vector<Rejection> rejections() {
  return {
      Rejection{"BadMethod", "G@T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
                "invalid HTTP method parsed"},
      Rejection{"TwoSpaces", "GET  / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "invalid URI"},
      Rejection{"Version12", "GET / HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request",
                "invalid HTTP version parsed"},
      Rejection{"Folding", "GET / HTTP/1.1\r\na: b\r\n c\r\n\r\n", "HTTP/1.1 400 Bad Request",
                "invalid HTTP header parsed"},
      Rejection{"SpaceBeforeColon", "GET / HTTP/1.1\r\na : b\r\n\r\n", "HTTP/1.1 400 Bad Request",
                "invalid HTTP header parsed"},
      Rejection{"DifferentLengths",
                "GET / HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n",
                "HTTP/1.1 400 Bad Request", "invalid content-length parsed"},
      Rejection{"TransferEncodingIn10", "GET / HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n",
                "HTTP/1.1 400 Bad Request", "unexpected transfer-encoding parsed"},
      Rejection{"GzipLast", "GET / HTTP/1.1\r\ntransfer-encoding: chunked, gzip\r\n\r\n",
                "HTTP/1.1 400 Bad Request", "invalid transfer-encoding parsed"},
      Rejection{"TargetTooLong", "GET /" + std::string(65534, 'a') + " HTTP/1.1\r\n\r\n",
                "HTTP/1.1 414 URI Too Long", "URI too long"},
      Rejection{"TooManyFields", "GET / HTTP/1.1\r\n" + fields(101) + "\r\n",
                "HTTP/1.1 431 Request Header Fields Too Large", "message head is too large"},
      Rejection{"HugeContentLength",
                "GET / HTTP/1.1\r\ncontent-length: 18446744073709551614\r\n\r\n",
                "HTTP/1.1 431 Request Header Fields Too Large", "message head is too large"},
  };
}

INSTANTIATE_TEST_SUITE_P(Heads, Rejections, ::testing::ValuesIn(rejections()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Every kind of refused head that gets an answer has a row above, with its status and its console
// line; the one that gets none, the HTTP/2 preface, has Http2PrefaceClosedSilently below.
TEST(HttpErrorTable, EveryAnsweredErrorKindIsSentOnTheWire) {
  const std::vector<Rejection> rows = rejections();
  for (const http::HeadErrorInfo& info : http::kHeadErrors) {
    // Status 0 marks a kind of error that is closed without an answer.
    if (info.status == 0) continue;
    const std::string status_line = "HTTP/1.1 " + std::to_string(info.status) + " ";
    const bool covered = std::any_of(rows.begin(), rows.end(), [&](const Rejection& row) {
      // Both the console text and the status must match in the same row, so an error kind added to
      // the table fails here until it has a row of its own.
      return row.console == info.description && row.status_line.starts_with(status_line);
    });
    EXPECT_TRUE(covered) << "no row answers " << info.status << " \"" << info.description << "\"";
  }
}

TEST_F(Http, LimitsAtTheirBoundaryAreServed) {
  TestSocket client = connect();
  // The target is 65534 bytes, a slash and 65533 letters, and comes with 100 fields, so both
  // limits are tried in one head. The 404 shows that the head was accepted and reached the routes.
  ASSERT_TRUE(
      client.send_all("GET /" + std::string(65533, 'a') + " HTTP/1.1\r\n" + fields(100) + "\r\n"));
  EXPECT_EQ(read_response(client, kNotFound), kNotFound);
}

TEST_F(Http, ErrorAfterHttp10RequestAnswersInHttp10) {
  TestSocket client = connect();
  ASSERT_TRUE(
      client.send_all("GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\nGET / HTTP/1.7\r\n\r\n"));
  std::string first = ok("Orvane helper", "HTTP/1.0", "connection: keep-alive\r\n");
  // The second head has no usable version, so the refusal takes the version of the request before
  // it. In HTTP/1.0 closing is the default, and the answer therefore has no connection field,
  // unlike those in Rejections.
  std::string expected =
      first + "HTTP/1.0 400 Bad Request\r\ncontent-length: 0\r\n" + kDate + "\r\n";
  bool closed = false;
  EXPECT_EQ(mask_date(client.read_until_close(5000ms, &closed)), expected);
  EXPECT_TRUE(closed);
}

TEST_F(Http, Http2PrefaceClosedSilently) {
  TestSocket client = connect();
  ASSERT_TRUE(client.send_all(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")));
  bool closed = false;
  // The client gets no bytes at all, only the close; the reason appears on the console alone.
  EXPECT_EQ(client.read_until_close(5000ms, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(console.wait_for(
      console::Stream::err,
      "Error serving connection: invalid HTTP version parsed (found HTTP2 preface)"));
}

// A peer that stops sending partway through a message or between two messages.
struct EarlyEnd {
  const char* name;
  std::string sent;
  bool half_close;      // shut down sending instead of closing
  std::string console;  // empty: no line expected
};

void PrintTo(const EarlyEnd& e, std::ostream* os) { *os << e.name; }

class EarlyEnds : public Http, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(EarlyEnds, NothingWrittenAndTheRightLine) {
  const EarlyEnd& e = GetParam();
  TestSocket client = connect();
  ASSERT_TRUE(client.send_all(e.sent));
  if (e.half_close) {
    // After a half-close the client can still read, which is how the test sees that the server
    // wrote nothing. After a full close only the console can be checked.
    client.shutdown_write();
    bool closed = false;
    EXPECT_EQ(client.read_until_close(5000ms, &closed), "");
    EXPECT_TRUE(closed);
  } else {
    client.close();
  }
  if (e.console.empty()) {
    // A normal end: the connection task ends without a line. Give it time to (wrongly) print.
    TestSocket probe = connect();
    ASSERT_TRUE(probe.send_all(kGetRoot));
    EXPECT_EQ(read_response(probe, kRoot), kRoot);
    // The absence of a line can only be shown by waiting, so success here costs the full 200 ms.
    EXPECT_FALSE(console.wait_for_count(console::Stream::err, 1, 200ms));
  } else {
    EXPECT_TRUE(console.wait_for(console::Stream::err, "Error serving connection: " + e.console));
  }
}

// The console text depends on where the input ends. Within a head the message is incomplete;
// within a relay body, here after 10 of 100 bytes or 2 of a 5-byte chunk, the route is already
// reading and its failure is reported instead. Empty lines alone do not begin a request, so ending
// after them is as normal as ending after nothing.
INSTANTIATE_TEST_SUITE_P(
    Peers, EarlyEnds,
    ::testing::Values(EarlyEnd{"CloseMidHead", "GET / HTTP/1.1\r\nhos", false,
                               "connection closed before message completed"},
                      EarlyEnd{"HalfCloseMidHead", "GET / HT", true,
                               "connection closed before message completed"},
                      EarlyEnd{"CloseMidRelayBody",
                               "POST /wsproxy HTTP/1.1\r\ncontent-length: 100\r\n\r\n0123456789",
                               false, "error from user's Service"},
                      EarlyEnd{"HalfCloseMidRelayBody",
                               "POST /wsproxy HTTP/1.1\r\ncontent-length: 100\r\n\r\n0123456789",
                               true, "error from user's Service"},
                      EarlyEnd{
                          "HalfCloseMidChunkedRelayBody",
                          "POST /wsproxy HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab",
                          true, "error from user's Service"},
                      EarlyEnd{"CloseBetweenRequests", "", false, ""},
                      EarlyEnd{"HalfCloseAfterEmptyLines", "\r\n\r\n", true, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Http, CompleteRequestThenHalfCloseEndsWithTheLineOrTheAnswer) {
  // The peer's end of input may be seen before the answer is written (then nothing is written and
  // the line is printed) or after (then the answer arrives and the connection ends normally).
  TestSocket client = connect();
  ASSERT_TRUE(client.send_all(kGetRoot));
  client.shutdown_write();
  bool closed = false;
  std::string got = mask_date(client.read_until_close(5000ms, &closed));
  EXPECT_TRUE(closed);
  // Either outcome is accepted, but not a mixture: a partial answer would fail the comparison with
  // the full root response.
  if (got.empty()) {
    EXPECT_TRUE(
        console.wait_for(console::Stream::err,
                         "Error serving connection: connection closed before message completed"));
  } else {
    EXPECT_EQ(got, kRoot);
  }
}

TEST_F(Http, IdleConnectionsStayOpen) {
  TestSocket silent = connect();
  TestSocket half = connect();
  ASSERT_TRUE(half.send_all("GET / HTTP/1.1\r\nhost"));
  EXPECT_TRUE(silent.stays_silent(300ms));
  // 10 ms is enough here because this connection has already been idle for the 300 ms spent on the
  // other one.
  EXPECT_TRUE(half.stays_silent(10ms));
  EXPECT_TRUE(console.err_lines().empty());
}

}  // namespace
}  // namespace orvane::test
