// The account of what each user holds: shares, the total of connections, the user the helper runs
// as, the episodes' lines, and who owns a subordinate uid.
#include "shares/user_shares.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "console_capture.hpp"
#include "shares/subordinate_ids.hpp"

namespace orvane {
namespace {

using console::Stream;
using test::ConsoleCapture;

// Checks the accounting by charging and releasing amounts for made-up uids, then comparing the
// results with held() and with the console lines captured meanwhile. A refusal leaves the account
// unchanged and prints only when it opens an episode, so the order of charges and releases decides
// which lines appear. This uid stands for the helper, whose own charges and lines are not limited.
// The last test covers the separate step of mapping a subordinate uid to its owner.
constexpr uid_t kHelper = 999;
// The total of 6 is below two full user shares of 4, so a user can meet the total while under its
// own share. With a refill of 0 lines per second the burst of 3 is all a user gets, which makes
// the counts exact.
constexpr ShareLimits kLimits{.connections = 6,
                              .connections_per_user = 4,
                              .relays_per_user = 2,
                              .head_bytes_per_user = 100,
                              .console_burst = 3,
                              .console_lines_per_second = 0};

TEST(UserShares, EachUserIsRefusedAtItsShareAndTheTotalBindsAll) {
  ConsoleCapture console;
  UserShares shares(kLimits, SubordinateIds{}, kHelper);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(shares.charge(1000, Share::connections));
  EXPECT_FALSE(shares.charge(1000, Share::connections));
  EXPECT_FALSE(shares.charge(1000, Share::connections));
  EXPECT_TRUE(shares.charge(1000, Share::relays));  // another share of the same user
  EXPECT_TRUE(shares.charge(1001, Share::connections));
  EXPECT_TRUE(shares.charge(1001, Share::connections));
  // User 1000 holds 4 and user 1001 holds 2, so the total is reached although user 1002 holds
  // nothing.
  EXPECT_FALSE(shares.charge(1002, Share::connections)) << "the total of 6 was passed";
  // The helper's charges succeed while the total is full.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(shares.charge(kHelper, Share::connections));
  EXPECT_EQ(shares.held(1000, Share::connections), 4u);
  EXPECT_EQ(console.out_lines(),
            (std::vector<std::string>{
                "Refusing control connections of user 1000: it holds its share of 4",
                "Refusing control connections: the helper holds its limit of 6"}));

  // The episode ends once the user holds half its share; the next refusal says so again.
  shares.release(1001, Share::connections, 2);
  EXPECT_FALSE(shares.charge(1000, Share::connections));
  // This leaves 3 held, still above half of 4, so the refusal two lines on belongs to the same
  // episode and prints nothing.
  shares.release(1000, Share::connections);
  EXPECT_TRUE(shares.charge(1000, Share::connections));
  EXPECT_FALSE(shares.charge(1000, Share::connections));
  EXPECT_EQ(console.out_lines().size(), 2u) << "one episode, one line";
  // Going from 4 to 2 reaches half the share and ends the episode. The two charges that follow
  // fill the share again, and the refusal after them prints the third line.
  shares.release(1000, Share::connections, 2);
  EXPECT_TRUE(shares.charge(1000, Share::connections));
  EXPECT_TRUE(shares.charge(1000, Share::connections));
  EXPECT_FALSE(shares.charge(1000, Share::connections));
  EXPECT_EQ(console.out_lines().size(), 3u) << "a new episode after the user let go";
}

TEST(UserShares, AmountsAreChargedWholeOrNotAtAll) {
  ConsoleCapture console;
  UserShares shares(kLimits, SubordinateIds{}, kHelper);
  EXPECT_TRUE(shares.charge(1000, Share::head_bytes, 60));
  // 60 + 41 would be 101, one over the share. The charge of 40 that follows fits to exactly 100
  // only if the refused amount left nothing behind.
  EXPECT_FALSE(shares.charge(1000, Share::head_bytes, 41));
  EXPECT_TRUE(shares.charge(1000, Share::head_bytes, 40));
  EXPECT_EQ(shares.held(1000, Share::head_bytes), 100u);
  EXPECT_EQ(console.out_lines(),
            std::vector<std::string>{
                "Refusing long request heads of user 1000: they hold its share of 100 bytes"});
}

TEST(UserShares, LinesBeyondTheRationAreCountedAndSaid) {
  ConsoleCapture console;
  ShareLimits limits = kLimits;
  limits.console_lines_per_second = 1000;  // whole again within milliseconds
  UserShares shares(kLimits, SubordinateIds{}, kHelper);
  int allowed = 0;
  // Each allowed line adds 1, so ten calls give the burst of 3.
  for (int i = 0; i < 10; ++i) allowed += shares.allow_line(1000);
  EXPECT_EQ(allowed, 3);
  EXPECT_TRUE(shares.allow_line(1001)) << "another user's ration is its own";
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(shares.allow_line(kHelper));
  EXPECT_TRUE(console.out_lines().empty());

  UserShares refilling(limits, SubordinateIds{}, kHelper);
  // The first three lines use up the burst and the other two are counted as left out.
  for (int i = 0; i < 5; ++i) refilling.allow_line(1000);
  // At 1000 lines per second, 20 ms is worth 20 lines, more than the burst of 3. The next line is
  // therefore allowed, and by then the count of 2 has been printed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(refilling.allow_line(1000));
  EXPECT_EQ(console.out_lines(), std::vector<std::string>{"Left out 2 console lines of user 1000"});
}

// A user that raises its connections past its share and drops them again begins an episode each
// time: its refusal lines are console lines of its own, rationed with the rest, and every one
// left out is counted in the "Left out" line that comes before its next.
TEST(UserShares, AUserTogglingItsShareStaysWithinItsRation) {
  ConsoleCapture console;
  auto toggle = [](UserShares& shares, uid_t user) {
    for (int i = 0; i < 5; ++i) shares.charge(user, Share::connections);  // the fifth is refused
    shares.release(user, Share::connections, 4);
  };
  const std::string refusal = "Refusing control connections of user 1000: it holds its share of 4";
  UserShares shares(kLimits, SubordinateIds{}, kHelper);
  for (int round = 0; round < 50; ++round) toggle(shares, 1000);
  EXPECT_EQ(console.out_lines(), std::vector<std::string>(3, refusal)) << "its burst, no more";
  EXPECT_FALSE(shares.allow_line(1000)) << "the refusals spent its ration";
  toggle(shares, 1001);
  EXPECT_EQ(console.out_lines().size(), 4u) << "another user's ration is its own";

  console.clear();
  ShareLimits limits = kLimits;
  limits.console_lines_per_second = 1000;  // whole again within milliseconds
  UserShares refilling(limits, SubordinateIds{}, kHelper);
  for (int round = 0; round < 50; ++round) toggle(refilling, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  toggle(refilling, 1000);
  const std::vector<std::string> lines = console.out_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), refusal);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("Left out ")) << lines[lines.size() - 2];
  // Every episode is either said or counted as left out.
  std::size_t said = 0, left_out = 0;
  for (const std::string& line : lines) {
    if (line == refusal) {
      ++said;
    } else {
      unsigned long count = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "Left out %lu console lines of user 1000", &count), 1)
          << line;
      left_out += count;
    }
  }
  EXPECT_EQ(said + left_out, 51u);
}

TEST(SubordinateIds, ARangeBelongsToTheUserOnItsLine) {
  const std::map<std::string, uid_t> users = {{"alice", 1000}, {"bob", 1001}};
  // Knows only alice and bob, so carol's line is dropped, and the owner written as 1001 has to be
  // read as a number.
  auto lookup = [&users](const std::string& name) -> std::optional<uid_t> {
    auto found = users.find(name);
    if (found == users.end()) return std::nullopt;
    return found->second;
  };
  const SubordinateIds ids = SubordinateIds::parse(
      "# comment\n"
      "alice:100000:65536\n"
      "1001:165536:65536\n"
      "carol:231072:65536\n"   // no such user
      "bob:300000\n"           // malformed
      "bob:400000:0\n"         // empty
      "bob:4294967000:1000\n"  // past the last uid
      "alice:500000:10",       // no line end
      lookup);
  // Alice's two ranges and the one of 1001 remain; a bad line is skipped without losing those
  // after it.
  EXPECT_EQ(ids.ranges(), 3u);
  struct Case {
    uid_t uid;
    uid_t owner;
  };
  // Both ends of each range are tried: 100000 + 65536 ends at 165535, and 165536 already belongs
  // to 1001. A uid outside the kept ranges, such as 231072 or 500010, is its own owner.
  for (Case c : {Case{100000, 1000}, Case{165535, 1000}, Case{165536, 1001}, Case{231071, 1001},
                 Case{231072, 231072}, Case{500009, 1000}, Case{500010, 500010}, Case{99999, 99999},
                 Case{1000, 1000}}) {
    EXPECT_EQ(ids.owner_of(c.uid), c.owner) << c.uid;
  }
}

}  // namespace
}  // namespace orvane
