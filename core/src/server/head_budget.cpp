/*
 * Charges go to one process-wide atomic count by compare-and-swap; HeadCharge takes the user's
 * share first and hands it back when the process budget then refuses.
 */
#include "server/head_budget.hpp"

#include <atomic>

#include "shares/user_shares.hpp"

namespace orvane {
namespace {
std::atomic<std::size_t> charged{0};
}  // namespace

bool charge_head_budget(std::size_t bytes) {
  std::size_t now = charged.load(std::memory_order_relaxed);
  do {
    // Subtracting rather than adding keeps a huge `bytes` from wrapping past the check. A failed
    // exchange reloads `now`, so each retry tests a fresh count.
    if (bytes > kHeadBudgetBytes - now) return false;
  } while (!charged.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void release_head_budget(std::size_t bytes) { charged.fetch_sub(bytes, std::memory_order_relaxed); }

std::size_t head_budget_in_use() { return charged.load(std::memory_order_relaxed); }

bool HeadCharge::charge(std::size_t bytes) const {
  if (shares && !shares->charge(account, Share::head_bytes, bytes)) return false;
  if (charge_head_budget(bytes)) return true;
  if (shares) shares->release(account, Share::head_bytes, bytes);
  return false;
}

void HeadCharge::release(std::size_t bytes) const {
  release_head_budget(bytes);
  if (shares) shares->release(account, Share::head_bytes, bytes);
}

}  // namespace orvane
