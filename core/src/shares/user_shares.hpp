// UserShares: what each user holds of the helper that every user of the machine shares, and the
// share each may hold, so that no user (and no page in a user's browser) can deny the helper to
// the others.
//
// A user is the uid the kernel's socket diagnostics report for a connection (net/peer_uid.hpp),
// a subordinate uid counted as the user who owns its range (shares/subordinate_ids.hpp). A user at
// its share of something is refused only that: its next connection is closed at once, its next
// relay request answered 503, its next head that would grow past its share answered 431; every
// other user is served as if it were alone. A connection whose user cannot be known is charged to
// kUnknownUser, one account for all such.
//
// The first refusal of an episode is said once on standard output (console/lines.hpp:
// refusing_user_connections, refusing_connections, refusing_user_relays,
// refusing_user_head_bytes).
// The episode ends once the user holds half its share or less; the next refusal begins a new one.
//
// Console lines that a user's requests and relays cause are rationed per user as well
// (allow_line), and so are these, each counted against the user whose refusal it says (a user
// that raises and drops its share many times a second begins as many episodes): beyond the rate,
// they are left out and counted, and the user's next line that is printed is preceded by
// "Left out N console lines of user U", which counts against the ration too.
//
// The user the helper runs as is not rationed: it can stop the helper anyway, and under the system
// units no client has that uid. Its relays still serve only their owner.
//
// An account goes once it holds nothing and its line ration is whole again (looked at when it
// is next charged or released); one that only printed lines stays until then. So there is at most
// one account per user that has connected, a bounded number: the users the kernel reports here.
// Thread-safe: one lock, held for a few map operations.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "orvane_helper/error.hpp"
#include "orvane_helper/settings.hpp"
#include "shares/requester.hpp"
#include "shares/subordinate_ids.hpp"

namespace orvane {

inline constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

// The account of a requester whose uid may be unknown (the lookup's reason in its place): all
// such share one, kUnknownUser.
inline uid_t account_of(const Result<Requester>& requester) {
  return requester ? requester->account : kUnknownUser;
}

enum class Share { connections, relays, head_bytes };

class UserShares {
 public:
  // `exempt`: the uid the helper runs as.
  UserShares(ShareLimits limits, SubordinateIds ids, uid_t exempt);
  UserShares(const UserShares&) = delete;
  UserShares& operator=(const UserShares&) = delete;

  // The account `uid` is charged to: the owner of its subordinate range, or itself.
  uid_t account_of(uid_t uid) const { return ids_.owner_of(uid); }
  // `uid` as a requester: with the account it is charged to.
  Requester requester(uid_t uid) const { return {uid, account_of(uid)}; }

  // Charges `amount` of `share` to `account`; false, with nothing charged, when that would pass
  // its share (or, for connections, the total).
  bool charge(uid_t account, Share share, std::size_t amount = 1);
  void release(uid_t account, Share share, std::size_t amount = 1);
  std::size_t held(uid_t account, Share share) const;

  // Whether a console line of `account` may be printed now (it is then counted). Prints the
  // "Left out" line first when lines of this account were left out before.
  bool allow_line(uid_t account);

 private:
  struct Account {
    std::size_t held[3] = {0, 0, 0};
    bool refusing[3] = {false, false, false};
    double line_tokens = 0;
    std::chrono::steady_clock::time_point lines_counted;
    std::uint64_t lines_left_out = 0;
  };
  std::size_t limit_of(Share share) const;
  Account& account_locked(uid_t account);
  void refill_lines(Account& account, std::chrono::steady_clock::time_point now) const;
  // Takes one line from the account's ration (two when the "Left out" line goes first): whether
  // the line may be printed; `left_out`, the count that line is to say (0: none).
  bool take_line_locked(Account& account, std::uint64_t& left_out);
  // Forgets an account that holds nothing and whose line ration is whole again: a user cannot
  // renew its ration by letting go of everything between bursts.
  void drop_if_idle(std::unordered_map<uid_t, Account>::iterator account);

  const ShareLimits limits_;
  const SubordinateIds ids_;
  const uid_t exempt_;
  mutable std::mutex lock_;
  std::unordered_map<uid_t, Account> accounts_;
  std::size_t connections_ = 0;
  bool refusing_connections_ = false;
};

// One charge held for its owner's lifetime: released when destroyed. Movable.
class ShareHold {
 public:
  ShareHold() = default;
  ShareHold(UserShares& shares, uid_t account, Share share, std::size_t amount = 1)
      : shares_(&shares), account_(account), share_(share), amount_(amount) {}
  ShareHold(ShareHold&& other) noexcept
      : shares_(std::exchange(other.shares_, nullptr)),
        account_(other.account_),
        share_(other.share_),
        amount_(other.amount_) {}
  ShareHold& operator=(ShareHold&& other) noexcept {
    if (this != &other) {
      reset();
      shares_ = std::exchange(other.shares_, nullptr);
      account_ = other.account_;
      share_ = other.share_;
      amount_ = other.amount_;
    }
    return *this;
  }
  ~ShareHold() { reset(); }
  void reset() {
    if (shares_) shares_->release(account_, share_, amount_);
    shares_ = nullptr;
  }

 private:
  UserShares* shares_ = nullptr;
  uid_t account_ = 0;
  Share share_ = Share::connections;
  std::size_t amount_ = 0;
};

}  // namespace orvane
