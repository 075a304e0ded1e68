/*
 * Keeps per-user accounts of held connections, relays and head bytes, and refuses a charge that
 * would pass a user's limit or, for connections, the total. A successful charge is to be matched
 * by a release of the same share and amount, which is what lowers the counts and ends a refusal
 * episode. Both share one mutex and one map with the console ration, a token bucket in each
 * account. What to print is decided under the mutex, and the printing is done after it is
 * released.
 */
#include "shares/user_shares.hpp"

#include <algorithm>
#include <string>

#include "console/lines.hpp"
#include "orvane_helper/console.hpp"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

// Spelled out so that no value outside the enumeration can index an account's arrays.
std::size_t index_of(Share share) {
  switch (share) {
    case Share::connections:
      return 0;
    case Share::relays:
      return 1;
    case Share::head_bytes:
      return 2;
  }
  return 0;
}

// Said before the next line of `user` that is printed, when lines of theirs were left out.
void say_left_out(uid_t user, std::uint64_t left_out) {
  if (left_out == 0) return;
  console::out_line(console::lines::left_out_lines(left_out, user));
}

}  // namespace

UserShares::UserShares(ShareLimits limits, SubordinateIds ids, uid_t exempt)
    : limits_(limits), ids_(std::move(ids)), exempt_(exempt) {}

std::size_t UserShares::limit_of(Share share) const {
  switch (share) {
    case Share::connections:
      return limits_.connections_per_user;
    case Share::relays:
      return limits_.relays_per_user;
    case Share::head_bytes:
      return limits_.head_bytes_per_user;
  }
  return 0;
}

// Call with the lock held. A new account starts with a full burst of tokens, so a user's first
// lines are not held back.
UserShares::Account& UserShares::account_locked(uid_t account) {
  auto [entry, made] = accounts_.try_emplace(account);
  if (made) {
    entry->second.line_tokens = static_cast<double>(limits_.console_burst);
    entry->second.lines_counted = Clock::now();
  }
  return entry->second;
}

// Tokens are fractional, so frequent calls lose nothing: at 2 lines per second, 0.25 s adds 0.5.
// The cap keeps a long quiet spell from saving up more than one burst.
void UserShares::refill_lines(Account& account, Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - account.lines_counted).count();
  account.line_tokens = std::min(static_cast<double>(limits_.console_burst),
                                 account.line_tokens + seconds * limits_.console_lines_per_second);
  account.lines_counted = now;
}

// Call with the lock held, and use neither the iterator nor a reference to the account afterwards,
// since the entry may be erased. A count of left-out lines keeps the account, or that count would
// never be said.
void UserShares::drop_if_idle(std::unordered_map<uid_t, Account>::iterator entry) {
  Account& account = entry->second;
  if (std::any_of(std::begin(account.held), std::end(account.held),
                  [](std::size_t held) { return held != 0; }) ||
      account.lines_left_out != 0) {
    return;
  }
  refill_lines(account, Clock::now());
  if (account.line_tokens >= static_cast<double>(limits_.console_burst)) accounts_.erase(entry);
}

bool UserShares::charge(uid_t user, Share share, std::size_t amount) {
  if (user == exempt_) return true;
  enum class Say { nothing, users_share, total } say = Say::nothing;
  std::uint64_t left_out = 0;
  const std::size_t limit = limit_of(share);
  {
    std::lock_guard guard(lock_);
    Account& account = account_locked(user);
    const std::size_t i = index_of(share);
    // Compares with the room left rather than adding to what is held, so a huge amount cannot wrap
    // round. With a limit of 10 and 8 held, the room is 2: an amount of 2 passes, 3 does not.
    const bool over_share = amount > limit - std::min(limit, account.held[i]);
    const bool over_total =
        share == Share::connections && connections_ + amount > limits_.connections;
    if (!over_share && !over_total) {
      account.held[i] += amount;
      if (share == Share::connections) connections_ += amount;
      return true;
    }
    // A user over its own share is told so even when the total is full as well; the total's
    // episode begins only with a user who still had room.
    if (over_share && !account.refusing[i]) {
      account.refusing[i] = true;
      say = Say::users_share;
    } else if (!over_share && !refusing_connections_) {
      refusing_connections_ = true;
      say = Say::total;
    }
    // The episode begins whether or not its line is printed: a line left out is counted.
    if (say != Say::nothing && !take_line_locked(account, left_out)) say = Say::nothing;
    // A refused user may hold nothing, and its account may have been made just above; without
    // this, such refusals could leave idle entries in the map.
    drop_if_idle(accounts_.find(user));
  }
  if (say == Say::nothing) return false;
  say_left_out(user, left_out);
  if (say == Say::total) {
    console::out_line(console::lines::refusing_connections(limits_.connections));
  } else if (say == Say::users_share && share == Share::connections) {
    console::out_line(console::lines::refusing_user_connections(user, limit));
  } else if (say == Say::users_share && share == Share::relays) {
    console::out_line(console::lines::refusing_user_relays(user, limit));
  } else if (say == Say::users_share && share == Share::head_bytes) {
    console::out_line(console::lines::refusing_user_head_bytes(user, limit));
  }
  return false;
}

void UserShares::release(uid_t user, Share share, std::size_t amount) {
  if (user == exempt_) return;
  std::lock_guard guard(lock_);
  auto entry = accounts_.find(user);
  if (entry == accounts_.end()) return;
  Account& account = entry->second;
  const std::size_t i = index_of(share);
  // Clamped at zero, as an unsigned count that went below it would wrap to a huge one and refuse
  // everything after.
  account.held[i] -= std::min(amount, account.held[i]);
  // Ending at half, not just below the limit, keeps a user hovering there from beginning an
  // episode with each refusal: with a limit of 10, refusals stay silent until 5 or fewer are held.
  if (account.held[i] <= limit_of(share) / 2) account.refusing[i] = false;
  if (share == Share::connections) {
    connections_ -= std::min(amount, connections_);
    if (connections_ <= limits_.connections / 2) refusing_connections_ = false;
  }
  drop_if_idle(entry);
}

std::size_t UserShares::held(uid_t user, Share share) const {
  std::lock_guard guard(lock_);
  auto entry = accounts_.find(user);
  return entry == accounts_.end() ? 0 : entry->second.held[index_of(share)];
}

bool UserShares::take_line_locked(Account& account, std::uint64_t& left_out) {
  refill_lines(account, Clock::now());
  // The line that says how many were left out counts against the ration as well, or a flood
  // would get twice its rate.
  const double needed = account.lines_left_out != 0 ? 2 : 1;
  // With lines left out and 1.5 tokens, the line is left out too, though one token would otherwise
  // do.
  if (account.line_tokens < needed) {
    ++account.lines_left_out;
    return false;
  }
  account.line_tokens -= needed;
  left_out = std::exchange(account.lines_left_out, 0);
  return true;
}

bool UserShares::allow_line(uid_t user) {
  if (user == exempt_) return true;
  std::uint64_t left_out = 0;
  {
    std::lock_guard guard(lock_);
    if (!take_line_locked(account_locked(user), left_out)) return false;
  }
  say_left_out(user, left_out);
  return true;
}

}  // namespace orvane
