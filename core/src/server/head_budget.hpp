// HeadBudget: the process-wide budget for bytes of request heads that have outgrown a
// connection's first read buffer.
//
// Each connection may buffer up to 417,792 bytes of one head, so without a shared bound a peer
// with many connections could hold that much per descriptor. A connection charges its buffer's
// growth here before it grows, and gives it back when the buffer shrinks or goes; a charge that
// would pass the budget, or its user's share of it, is refused, and that connection gets the
// oversized-head answer while every other goes on. Heads of ordinary browsers (a few KiB) never
// grow the buffer at all. Thread-safe, lock-free.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace orvane {

class UserShares;

// 32 MiB: about 80 heads at the per-connection limit at once.
inline constexpr std::size_t kHeadBudgetBytes = std::size_t{32} << 20;

// True when `bytes` more fit under the budget; they are then charged.
bool charge_head_budget(std::size_t bytes);
void release_head_budget(std::size_t bytes);
// Bytes charged now (tests).
std::size_t head_budget_in_use();

// Where one connection's growth is charged: its user's share of head bytes (shares/user_shares.hpp,
// none when `shares` is null), then the process's budget. A refusal of either charges neither.
struct HeadCharge {
  UserShares* shares = nullptr;
  uid_t account = 0;

  bool charge(std::size_t bytes) const;
  void release(std::size_t bytes) const;
};

}  // namespace orvane
