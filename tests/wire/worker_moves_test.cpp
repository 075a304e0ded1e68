// Control connections moving between workers: while pipelined batches keep the worker they
// start on saturated, the connections beside them are handed to the other worker between two
// requests; none may lose, repeat or reorder a byte of an answer, or be closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.hpp"
#include "test_server.hpp"
#include "test_socket.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

const std::string kRoot =
    "HTTP/1.1 200 OK\r\n" + kCorsFields + "content-length: 13\r\ndate: <DATE>\r\n\r\nOrvane helper";
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\n" + kCorsFields + "content-length: 0\r\ndate: <DATE>\r\n\r\n";
const std::string kGetMissing = "GET /missing HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";

TEST(WorkerMoves, AnswersStayWholeAndInOrderWhileConnectionsLeaveABusyWorker) {
  ConsoleCapture console;
  TestServer server;
  constexpr int kBatch = 200;
  constexpr int kBatches = 150;
  constexpr int kClients = 8;
  constexpr int kMostExchanges = 5000;

  std::atomic<bool> done{false}, busy_done{false};
  std::atomic<int> busy_failures{0};
  // Keeps the first worker busy: a batch of pipelined requests parsed from one read after another.
  std::thread busy([&] {
    TestSocket client = TestSocket::connect("127.0.0.1", server.port());
    std::string batch, answers;
    for (int i = 0; i < kBatch; ++i) {
      batch += kGetRoot;
      answers += kRoot;
    }
    for (int b = 0; b < kBatches && !done.load(); ++b) {
      if (!client.send_all(batch) ||
          mask_date(client.read_exact(kBatch * unmasked_size(kRoot), 10s)) != answers) {
        busy_failures.fetch_add(1);
        break;
      }
    }
    busy_done.store(true);
  });

  std::vector<std::thread> clients;
  std::vector<std::string> failures(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      TestSocket client = TestSocket::connect("127.0.0.1", server.port());
      // Two answers that differ, alternated, so a repeated or lost one shows.
      // Until the busy connection is done (and at least a hundred times).
      for (int i = 0; i < kMostExchanges && (i < 100 || !busy_done.load()); ++i) {
        const bool root = i % 2 == 0;
        const std::string& expected = root ? kRoot : kNotFound;
        if (!client.send_all(root ? kGetRoot : kGetMissing)) {
          failures[c] = "send failed at " + std::to_string(i);
          return;
        }
        const std::string got = mask_date(client.read_exact(unmasked_size(expected), 10s));
        if (got != expected) {
          failures[c] = "exchange " + std::to_string(i) + " gave: " + got;
          return;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  done.store(true);
  busy.join();

  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
  EXPECT_EQ(busy_failures.load(), 0);
  EXPECT_TRUE(console.err_lines().empty());
}

}  // namespace
}  // namespace orvane::test
