// Packing parked relays for the next process and unpacking them there: what a complete hand-over
// gives back, and that anything less is closed rather than resumed.
#include "relay/hand_over_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

namespace orvane {
namespace {

using std::chrono::steady_clock;

// A real socket is needed because a relay whose descriptor is something else is not resumed, but
// it need not be bound or connected.
OwnedFd stream_socket() { return OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// F_GETFD fails on a closed number. A number that has been reused would read as open, so open
// nothing between closing a descriptor and asking about it here.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

ParkedRelay copying_relay(std::uint16_t port) {
  ParkedRelay relay;
  relay.phase = RelayPhase::copying;
  relay.port = port;
  relay.owner.uid = 1000;
  relay.owner.account = 1000;
  relay.target = {"127.0.0.2", 8083};
  relay.listener = stream_socket();
  relay.client = stream_socket();
  relay.upstream = stream_socket();
  return relay;
}

ParkedRelay waiting_relay(std::uint16_t port, std::string host) {
  ParkedRelay relay;
  relay.phase = RelayPhase::waiting;
  relay.port = port;
  relay.owner.uid = 1001;
  relay.owner.account = 1000;
  relay.target = {std::move(host), 8083};
  relay.deadline = steady_clock::now() + std::chrono::seconds(7);
  relay.listener = stream_socket();
  return relay;
}

// Packs into four relay descriptors and one state pipe. The second host is given its length, 8,
// because it holds a NUL that would otherwise cut it after "c".
std::vector<ParkedRelay> two_relays() {
  std::vector<ParkedRelay> relays;
  relays.push_back(copying_relay(8001));
  // Any bytes a page may name, line breaks and spaces included, come back as they were.
  relays.push_back(waiting_relay(8002, std::string("a b\nc\0d\xff", 8)));
  return relays;
}

// A relay that was still reaching its target: its client is in, no target yet.
ParkedRelay connecting_relay(std::uint16_t port) {
  ParkedRelay relay;
  relay.phase = RelayPhase::connecting;
  relay.port = port;
  relay.owner = {1002, 1000};
  relay.target = {"slow.example", 8083};
  relay.deadline = steady_clock::now() - std::chrono::seconds(3);  // its wait is over
  relay.listener = stream_socket();
  relay.client = stream_socket();
  return relay;
}

TEST(HandOverState, ACompleteHandOverComesBackWhole) {
  std::vector<ParkedRelay> relays = two_relays();
  relays.push_back(connecting_relay(8003));
  const auto deadline = relays[1].deadline;
  const auto connecting_deadline = relays[2].deadline;
  HandOver packed = pack(std::move(relays));
  std::vector<std::string> names;
  for (const auto& entry : packed) names.push_back(entry.name);
  // The state first, then copying relays, connecting ones and waiting ones (a store cut short
  // keeps those it reached).
  EXPECT_EQ(names,
            (std::vector<std::string>{"relay-state-0", "relay-8001-listener", "relay-8001-client",
                                      "relay-8001-target", "relay-8003-listener",
                                      "relay-8003-client", "relay-8002-listener"}));

  Unpacked found = unpack(std::move(packed));
  EXPECT_EQ(found.closed, 0u);
  ASSERT_EQ(found.relays.size(), 3u);
  const ParkedRelay& copying = found.relays[0];
  EXPECT_EQ(copying.phase, RelayPhase::copying);
  EXPECT_EQ(copying.port, 8001);
  EXPECT_EQ(copying.owner.uid, 1000u);
  EXPECT_TRUE(copying.listener.valid() && copying.client.valid() && copying.upstream.valid());
  const ParkedRelay& waiting = found.relays[2];
  EXPECT_EQ(waiting.phase, RelayPhase::waiting);
  EXPECT_EQ(waiting.owner.uid, 1001u);
  EXPECT_EQ(waiting.owner.account, 1000u);
  EXPECT_EQ(waiting.target.host, std::string("a b\nc\0d\xff", 8));
  EXPECT_EQ(waiting.target.port, 8083);
  EXPECT_EQ(waiting.deadline, deadline);
  EXPECT_FALSE(waiting.client.valid());
  const ParkedRelay& connecting = found.relays[1];
  EXPECT_EQ(connecting.phase, RelayPhase::connecting);
  EXPECT_EQ(connecting.owner, (Requester{1002, 1000}));
  EXPECT_EQ(connecting.target.host, "slow.example");
  EXPECT_EQ(connecting.deadline, connecting_deadline);
  EXPECT_TRUE(connecting.listener.valid() && connecting.client.valid());
  EXPECT_FALSE(connecting.upstream.valid());
}

TEST(HandOverState, StateLongerThanOnePipeTakesMore) {
  std::vector<ParkedRelay> relays;
  // 100 waiting relays with the longest host: about 200 KiB of state, more than a pipe holds.
  for (std::uint16_t port = 8000; port < 8100; ++port) {
    // The hosts alone come to 100 * 1024 = 102400 bytes, above the 65536 a Linux pipe holds by
    // default.
    relays.push_back(waiting_relay(port, std::string(1024, 'h')));
  }
  HandOver packed = pack(std::move(relays));
  const auto pipes = std::count_if(packed.begin(), packed.end(), [](const auto& entry) {
    return entry.name.starts_with("relay-state-");
  });
  EXPECT_GT(pipes, 1);
  Unpacked found = unpack(std::move(packed));
  EXPECT_EQ(found.relays.size(), 100u);
  EXPECT_EQ(found.closed, 0u);
}

// Anything short of the complete state an orderly stop leaves is closed, every descriptor of it; of
// a complete state, the relays whose sockets are all there go on.
TEST(HandOverState, AnythingLessIsClosed) {
  struct Case {
    const char* what;
    std::function<void(HandOver&)> spoil;
    std::size_t resumed;
  };
  const Case cases[] = {
      {"the state's pipe is missing (its writer died while storing)",
       [](HandOver& h) { std::erase_if(h, [](auto& e) { return e.name == "relay-state-0"; }); }, 0},
      {"the state was read before (a start that took it died)",
       [](HandOver& h) {
         for (auto& e : h) {
           if (e.name != "relay-state-0") continue;
           char drain[65536];
           while (::read(e.fd.get(), drain, sizeof drain) > 0) {
           }
         }
       },
       0},
      {"the store was cut short after the state and the first relay: the first goes on",
       [](HandOver& h) { h.resize(4); }, 1},
      {"a relay's descriptor is missing: that relay alone",
       [](HandOver& h) { std::erase_if(h, [](auto& e) { return e.name == "relay-8001-target"; }); },
       1},
      {"a relay's descriptor is not a socket: that relay alone",
       [](HandOver& h) {
         for (auto& e : h) {
           if (e.name == "relay-8002-listener") e.fd = OwnedFd(::open("/dev/null", O_RDONLY));
         }
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandOver packed = pack(two_relays());
    c.spoil(packed);
    std::vector<int> relay_fds;
    for (const auto& entry : packed) {
      if (!entry.name.starts_with("relay-state-")) relay_fds.push_back(entry.fd.get());
    }
    Unpacked found = unpack(std::move(packed));
    EXPECT_EQ(found.relays.size(), c.resumed);
    std::size_t kept = 0;
    for (const auto& relay : found.relays) {
      kept += relay.listener.valid() + relay.client.valid() + relay.upstream.valid();
    }
    EXPECT_EQ(found.closed, relay_fds.size() - kept);
    const auto open_now = std::count_if(relay_fds.begin(), relay_fds.end(), is_open);
    EXPECT_EQ(static_cast<std::size_t>(open_now), kept);
  }
}

}  // namespace
}  // namespace orvane
