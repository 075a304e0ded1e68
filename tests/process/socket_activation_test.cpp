// The helper under a service manager: a listening socket passed the systemd way (by
// systemd-socket-activate, or by the test itself as a manager would), readiness and stop
// notifications on a datagram socket of the test's own, and the idle exit that only socket
// activation allows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "confinement_expectation.hpp"
#include "helper_process.hpp"
#include "loopback.hpp"
#include "notify_receiver.hpp"
#include "test_socket.hpp"

namespace orvane::test {
namespace {

const std::string kIdle = "No requests for a while, stopping Orvane helper until the next request";
const char kSocketActivate[] = "/usr/bin/systemd-socket-activate";
// The shortest idle time the helper takes: ORVANE_HELPER_IDLE_SECONDS=1.
constexpr auto kIdleTime = 1000ms;
const std::string kShortIdle = "ORVANE_HELPER_IDLE_SECONDS=1";

// The helper started by systemd-socket-activate on 127.0.0.1:45510, which runs it (in its own
// place) at the first connection, with only the variables given here.
HelperProcessOptions socket_activated(const NotifyReceiver& notify,
                                      std::vector<std::string> variables = {}) {
  HelperProcessOptions options;
  options.binary = kSocketActivate;
  options.environment = {"SYSTEMD_LOG_LEVEL=warning"};  // its own notes stay off standard error
  options.arguments = {"-l", "127.0.0.1:45510", "-E", notify.environment()};
  // It starts the helper with only the variables it is given: a preloaded Landlock level shim
  // (tests/landlock_level) is passed on, so the helper sees the level the test expects.
  if (const char* preload = std::getenv("LD_PRELOAD")) {
    variables.push_back(std::string("LD_PRELOAD=") + preload);
  }
  for (auto& variable : variables) {
    options.arguments.push_back("-E");
    options.arguments.push_back(std::move(variable));
  }
  options.arguments.push_back(ORVANE_HELPER_BINARY);
  return options;
}

// A socket the test holds as a service manager would, passed to each helper it starts.
HelperProcessOptions passed(std::vector<int> fds, const NotifyReceiver& notify,
                            std::vector<std::string> variables = {kShortIdle}) {
  HelperProcessOptions options;
  options.passed_fds = std::move(fds);
  options.environment = std::move(variables);
  options.environment.push_back(notify.environment());
  return options;
}

// A socket of `type` bound to address:port, address reuse on (earlier tests leave the port in
// TIME_WAIT); invalid when the bind fails.
Fd bound_socket(int type, const char* address, std::uint16_t port) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  return fd;
}

Fd udp_socket(const char* address, std::uint16_t port) {
  return bound_socket(SOCK_DGRAM, address, port);
}

Fd bound_not_listening(const char* address, std::uint16_t port) {
  return bound_socket(SOCK_STREAM, address, port);
}

class NotifySocketKind : public ::testing::TestWithParam<NotifyReceiver::Kind> {};

TEST_P(NotifySocketKind, ServesOnThePassedSocketSaysReadyAndStopping) {
  NotifyReceiver notify(GetParam());
  ASSERT_TRUE(notify.valid());
  HelperProcess helper(socket_activated(notify));
  ASSERT_TRUE(helper.started());
  // Nothing runs before the first connection; that connection is the helper's first request.
  EXPECT_FALSE(notify.receive(300ms).has_value());
  EXPECT_TRUE(helper.out_lines().empty());
  TestSocket first = TestSocket::connect("127.0.0.1", kControlPort);
  EXPECT_TRUE(answers_root(first));
  EXPECT_EQ(notify.receive(), "READY=1");
  // Served on the passed socket: binding 45510 again would have failed with AddrInUse.
  EXPECT_TRUE(answers_root());
  EXPECT_TRUE(helper.wait_for_out_line(kListening));

  helper.signal(SIGTERM);
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.out_lines(), (std::vector<std::string>{kListening, kShutdown}));
  EXPECT_EQ(helper.err_lines(), expected_err_lines());
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, NotifySocketKind,
                         ::testing::Values(NotifyReceiver::Kind::path,
                                           NotifyReceiver::Kind::abstract),
                         [](const auto& row) {
                           return row.param == NotifyReceiver::Kind::path ? "Path" : "Abstract";
                         });

TEST(Readiness, ReadyOnlyOnceThePortAnswersAndNoIdleExitWithoutSocketActivation) {
  NotifyReceiver notify;
  HelperProcessOptions options;
  options.environment = {notify.environment(), kShortIdle};
  HelperProcess helper(options);
  ASSERT_EQ(notify.receive(), "READY=1");
  // At once, with no retry: the helper bound the port itself before it said so.
  int error = 0;
  Fd fd = connect_tcp("127.0.0.1", kControlPort, Clock::now() + 2000ms, &error);
  ASSERT_TRUE(fd.valid()) << "connect right after READY=1 failed, errno " << error;
  TestSocket client(std::move(fd));
  EXPECT_TRUE(answers_root(client));
  client.close();

  // The idle time means nothing to a helper that bound its own port: one that counted it would
  // have exited after one idle time, not two.
  EXPECT_FALSE(helper.wait_exit(kIdleTime * 2).has_value());
  helper.signal(SIGTERM);
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.out_lines(), (std::vector<std::string>{kListening, kShutdown}));
}

// A manager that does not read its notification socket: once its queue is full, the helper's
// notices are dropped, and it serves as ever instead of waiting on the manager.
TEST(Readiness, AManagerThatDoesNotReadHoldsUpNothing) {
  NotifyReceiver notify;
  ASSERT_TRUE(notify.valid());
  Fd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, notify.name().c_str(), notify.name().size() + 1);
  int queued = 0;
  while (queued < 10000 && ::sendto(filler.get(), "X=1", 3, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&address), sizeof address) == 3) {
    ++queued;
  }
  ASSERT_LT(queued, 10000) << "the notification socket's queue never filled";

  HelperProcessOptions options;
  options.environment = {notify.environment()};
  HelperProcess helper(options);
  ASSERT_TRUE(helper.wait_for_out_line(kListening));
  EXPECT_TRUE(answers_root());
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.out_lines(), (std::vector<std::string>{kListening, kShutdown}));
  EXPECT_EQ(helper.err_lines(), expected_err_lines());
}

TEST(Readiness, StartThatCannotServeNeverSaysReady) {
  auto taken = TestListener::listen("127.0.0.1", kControlPort);
  ASSERT_TRUE(taken.has_value());
  NotifyReceiver notify;
  HelperProcessOptions options;
  options.environment = {notify.environment()};
  HelperProcess helper(options);
  EXPECT_EQ(helper.wait_exit(), 1);
  EXPECT_EQ(helper.err_lines(), expected_err_lines({kControlPortTaken}));
  EXPECT_FALSE(notify.receive(200ms).has_value());
}

struct WrongSocket {
  const char* name;
  std::function<std::vector<Fd>()> make;
  const char* what;  // as the error line names it
};
void PrintTo(const WrongSocket& row, std::ostream* os) { *os << row.name; }

class WrongPassedSocket : public ::testing::TestWithParam<WrongSocket> {};

TEST_P(WrongPassedSocket, IsRefusedWithExitStatusOne) {
  std::vector<Fd> sockets = GetParam().make();
  std::vector<int> fds;
  for (const auto& socket : sockets) {
    ASSERT_TRUE(socket.valid());
    fds.push_back(socket.get());
  }
  NotifyReceiver notify;
  HelperProcess helper(passed(fds, notify));
  EXPECT_EQ(helper.wait_exit(), 1);
  EXPECT_TRUE(helper.out_lines().empty());
  EXPECT_EQ(helper.err_lines(),
            (std::vector<std::string>{"Error: Custom { message: \"the service manager passed " +
                                      std::string(GetParam().what) +
                                      ", not one listening TCP socket on 127.0.0.1:45510\" }"}));
  EXPECT_FALSE(notify.receive(100ms).has_value());
}

std::vector<Fd> one(Fd fd) {
  std::vector<Fd> fds;
  fds.push_back(std::move(fd));
  return fds;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WrongPassedSocket,
    ::testing::Values(
        WrongSocket{"Udp", [] { return one(udp_socket("127.0.0.1", kControlPort)); },
                    "a UDP socket"},
        WrongSocket{"OtherPort", [] { return one(listen_tcp("127.0.0.1", 45511)); },
                    "a socket on 127.0.0.1:45511"},
        WrongSocket{"OtherAddress", [] { return one(listen_tcp("127.0.0.2", kControlPort)); },
                    "a socket on 127.0.0.2:45510"},
        WrongSocket{"Ipv6", [] { return one(listen_tcp("::1", kControlPort)); }, "an IPv6 socket"},
        WrongSocket{"NotListening",
                    [] { return one(bound_not_listening("127.0.0.1", kControlPort)); },
                    "a TCP socket that is not listening"},
        WrongSocket{"Two",
                    [] {
                      std::vector<Fd> fds;
                      fds.push_back(listen_tcp("127.0.0.1", kControlPort));
                      fds.push_back(listen_tcp("127.0.0.1", 45511));
                      return fds;
                    },
                    "2 sockets"},
        WrongSocket{"NotASocket",
                    [] {
                      int ends[2];
                      if (::pipe2(ends, O_CLOEXEC) != 0) return one(Fd());
                      ::close(ends[1]);
                      return one(Fd(ends[0]));
                    },
                    "descriptor 3, which is not a socket"}),
    [](const auto& row) { return std::string(row.param.name); });

// The service manager's variables are text from outside: a control sequence or a line break in
// one reaches the "Error: " line escaped, as a peer's text would, and the line stays one line.
TEST(ServiceManagerVariables, TheirTextIsEscapedInTheErrorLine) {
  struct Case {
    const char* what;
    std::string variable;
    bool pass_socket;
    std::string line;  // on standard error
  };
  const Case cases[] = {
      {"NOTIFY_SOCKET that cannot be reached", "NOTIFY_SOCKET=/tmp/\x1b[31mRED\nSecond line", false,
       "Error: cannot reach the service manager at NOTIFY_SOCKET=/tmp/\\u{1b}[31mRED\\nSecond "
       "line: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {"NOTIFY_SOCKET that is no socket name", "NOTIFY_SOCKET=x\x1b[2J\r", false,
       "Error: Custom { message: \"NOTIFY_SOCKET is neither a socket path nor an abstract socket "
       "name: 'x\\u{1b}[2J\\r'\" }"},
      {"LISTEN_FDS", "LISTEN_FDS=\x1b[31m1\n", true,
       "Error: Custom { message: \"LISTEN_FDS is not a count of descriptors: "
       "'\\u{1b}[31m1\\n'\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HelperProcessOptions options;
    // Ours come before the ones HelperProcess sets for the passed socket, and the first one wins.
    options.environment = {c.variable};
    Fd socket;
    if (c.pass_socket) {
      socket = listen_tcp("127.0.0.1", kControlPort);
      ASSERT_TRUE(socket.valid());
      options.passed_fds = {socket.get()};
    }
    HelperProcess helper(options);
    EXPECT_EQ(helper.wait_exit(), 1);
    EXPECT_EQ(helper.err_lines(), std::vector<std::string>{c.line});
  }
}

TEST(WrongPassedSocket, AnotherPortFromSystemdSocketActivateIsRefused) {
  NotifyReceiver notify;
  HelperProcessOptions options = socket_activated(notify);
  options.arguments[1] = "127.0.0.1:45511";
  HelperProcess helper(options);
  // Its first connection makes it start the helper.
  bool connected = false;
  for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
    connected = TestSocket::connect("127.0.0.1", 45511, 200ms).valid();
    if (!connected) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(connected);
  EXPECT_EQ(helper.wait_exit(), 1);
  EXPECT_EQ(helper.err_lines(),
            (std::vector<std::string>{
                "Error: Custom { message: \"the service manager passed a socket on "
                "127.0.0.1:45511, not one listening TCP socket on 127.0.0.1:45510\" }"}));
}

// Exits 0 with the idle line last after at least the idle time since `since`, and not much
// later, saying STOPPING=1.
void expect_idle_exit(HelperProcess& helper, NotifyReceiver& notify, Clock::time_point since) {
  Clock::time_point exited{};
  EXPECT_EQ(helper.wait_exit(kIdleTime + 5000ms, &exited), 0);
  EXPECT_GE(exited - since, kIdleTime);
  EXPECT_LT(exited - since, kIdleTime + 3000ms);
  std::vector<std::string> out = helper.out_lines();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.front(), kListening);
  EXPECT_EQ(out.back(), kIdle);
  EXPECT_EQ(helper.err_lines(), expected_err_lines());
  EXPECT_EQ(notify.receive(1000ms), "STOPPING=1");
}

TEST(IdleExit, AfterTheIdleTimeAndTheNextStartServesWhatWaited) {
  Fd listener = listen_tcp("127.0.0.1", kControlPort);
  ASSERT_TRUE(listener.valid());
  NotifyReceiver notify;
  {
    HelperProcess helper(passed({listener.get()}, notify));
    ASSERT_EQ(notify.receive(), "READY=1");
    expect_idle_exit(helper, notify, Clock::now() - 100ms);
  }
  // Nothing runs now; the socket still takes connections, and the next start answers them.
  TestSocket waiting = TestSocket::connect("127.0.0.1", kControlPort);
  ASSERT_TRUE(waiting.valid());
  ASSERT_TRUE(waiting.send_all(kGetRoot));
  HelperProcess next(passed({listener.get()}, notify));
  EXPECT_NE(waiting.read_until("Orvane helper").find("\r\n\r\nOrvane helper"), std::string::npos);
  EXPECT_EQ(notify.receive(), "READY=1");
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_exit(), 0);
}

// A listener that stops listening under the helper (here its other holder shuts it down) cannot
// be served again: the helper ends with the call that failed and the address it failed on.
TEST(PassedListener, ThatStopsListeningEndsTheHelperWithTheFailedCall) {
  Fd listener = listen_tcp("127.0.0.1", kControlPort);
  ASSERT_TRUE(listener.valid());
  NotifyReceiver notify;
  HelperProcess helper(passed({listener.get()}, notify, {}));
  ASSERT_EQ(notify.receive(), "READY=1");
  ASSERT_TRUE(answers_root());
  ASSERT_EQ(::shutdown(listener.get(), SHUT_RDWR), 0);
  EXPECT_EQ(helper.wait_exit(), 1);
  EXPECT_EQ(helper.err_lines(),
            expected_err_lines({"Error: accept4 127.0.0.1:45510: Os { code: 22, kind: "
                                "InvalidInput, message: \"Invalid argument\" }"}));
}

// What keeps the helper busy: started by `begin`, ended by `end`.
struct BusyState {
  std::vector<TestSocket> sockets;
  int relay_port = 0;
};
struct Busy {
  const char* name;
  std::function<void(BusyState&)> begin;
  std::function<void(BusyState&)> end;
  bool reaches_target;
};
void PrintTo(const Busy& row, std::ostream* os) { *os << row.name; }

class NoIdleExitWhileBusy : public ::testing::TestWithParam<Busy> {};

TEST_P(NoIdleExitWhileBusy, AndTheIdleTimeCountsFromItsEnd) {
  auto target = TestListener::listen("127.0.0.71", kTargetPort);
  ASSERT_TRUE(target.has_value());
  Fd listener = listen_tcp("127.0.0.1", kControlPort);
  ASSERT_TRUE(listener.valid());
  NotifyReceiver notify;
  HelperProcess helper(passed({listener.get()}, notify));
  ASSERT_EQ(notify.receive(), "READY=1");

  BusyState state;
  GetParam().begin(state);
  // Twice the idle time: a helper that took no notice of it would have ended after one.
  EXPECT_FALSE(helper.wait_exit(kIdleTime * 2).has_value()) << "ended while busy";
  GetParam().end(state);
  if (GetParam().reaches_target) {
    TestSocket upstream = target->accept();
    EXPECT_TRUE(upstream.valid());
    upstream.close();
    ASSERT_TRUE(helper.wait_for_lines(
        [](const auto& out, const auto&) {
          return out.back().rfind("Client disconnected from proxy port ", 0) == 0;
        },
        5000ms));
  }
  expect_idle_exit(helper, notify, Clock::now() - 50ms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoIdleExitWhileBusy,
    ::testing::Values(Busy{"OpenConnection",
                           [](BusyState& state) {
                             state.sockets.push_back(
                                 TestSocket::connect("127.0.0.1", kControlPort));
                             EXPECT_TRUE(answers_root(state.sockets.back()));
                           },
                           [](BusyState& state) { state.sockets.clear(); }, false},
                      // Granted, and not yet joined by its client. The client ends its
                      // stream but keeps its socket: a relay takes only a client whose user it
                      // can tell, and a socket its process has closed belongs to no one.
                      Busy{"PendingRelay",
                           [](BusyState& state) {
                             state.relay_port = request_relay("127.0.0.71");
                             EXPECT_GT(state.relay_port, 0);
                           },
                           [](BusyState& state) {
                             state.sockets.push_back(TestSocket::connect(
                                 "127.0.0.1", static_cast<std::uint16_t>(state.relay_port)));
                             EXPECT_TRUE(state.sockets.back().valid());
                             state.sockets.back().shutdown_write();
                           },
                           true},
                      Busy{"LiveRelay",
                           [](BusyState& state) {
                             state.relay_port = request_relay("127.0.0.71");
                             EXPECT_GT(state.relay_port, 0);
                             state.sockets.push_back(TestSocket::connect(
                                 "127.0.0.1", static_cast<std::uint16_t>(state.relay_port)));
                             EXPECT_TRUE(state.sockets.back().send_all("x"));
                           },
                           [](BusyState& state) { state.sockets.clear(); }, true}),
    [](const auto& row) { return std::string(row.param.name); });

// What a service manager does with a socket-activated service: whenever the helper has ended and
// a connection waits on the socket, start it again with the same socket.
class Supervisor {
 public:
  Supervisor(int listener, NotifyReceiver& notify) : listener_(listener), notify_(notify) {
    thread_ = std::thread([this] { run(); });
  }
  ~Supervisor() {
    stop_ = true;
    thread_.join();
  }
  int starts() const { return starts_; }
  int idle_exits() const { return idle_exits_; }
  int failures() const { return failures_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ++starts_;
      HelperProcess helper(passed({listener_}, notify_));
      while (!stop_ && helper.running()) std::this_thread::sleep_for(1ms);
      if (stop_) {
        helper.signal(SIGTERM);
        if (helper.wait_exit() != 0) ++failures_;
        return;
      }
      auto status = helper.wait_exit();
      auto out = helper.out_lines();
      if (status != 0) ++failures_;
      if (!out.empty() && out.back() == kIdle) ++idle_exits_;
    }
  }

  int listener_;
  NotifyReceiver& notify_;
  std::atomic<bool> stop_{false};
  std::atomic<int> starts_{0}, idle_exits_{0}, failures_{0};
  std::thread thread_;
};

TEST(IdleExit, RequestsAcrossIdleExitsAreAllAnswered) {
  Fd listener = listen_tcp("127.0.0.1", kControlPort);
  ASSERT_TRUE(listener.valid());
  NotifyReceiver notify;
  Supervisor supervisor(listener.get(), notify);
  // Each pause lands a request near the moment the helper decides it has been idle long enough
  // and stops accepting: just before it, at it, and while it exits. On a busy machine the
  // helper's timer fires late and the short pauses fall before it, so the last pause outlasts a
  // delay of up to half a second, and the rounds go on (at most five) until enough exits were seen.
  int answered = 0, sent = 0;
  for (int round = 0; round < 5 && supervisor.idle_exits() < 3; ++round) {
    for (auto beyond_idle : {-10ms, -2ms, 0ms, 1ms, 2ms, 4ms, 8ms, 15ms, 30ms, 500ms}) {
      const auto pause = kIdleTime + beyond_idle;
      for (int burst = 0; burst < 3; ++burst) {
        ++sent;
        TestSocket client = TestSocket::connect("127.0.0.1", kControlPort);
        answered += answers_root(client, 10000ms);
      }
      std::this_thread::sleep_for(pause);
    }
  }
  EXPECT_EQ(answered, sent);
  EXPECT_GE(supervisor.idle_exits(), 3) << "too few idle exits to show the hand-over";
  EXPECT_EQ(supervisor.failures(), 0);
}

}  // namespace
}  // namespace orvane::test
