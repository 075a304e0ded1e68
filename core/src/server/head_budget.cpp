#include "server/head_budget.hpp"

#include <atomic>

namespace orvane {
namespace {
std::atomic<std::size_t> charged{0};
}  // namespace

bool charge_head_budget(std::size_t bytes) {
  std::size_t now = charged.load(std::memory_order_relaxed);
  do {
    if (bytes > kHeadBudgetBytes - now) return false;
  } while (!charged.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void release_head_budget(std::size_t bytes) { charged.fetch_sub(bytes, std::memory_order_relaxed); }

std::size_t head_budget_in_use() { return charged.load(std::memory_order_relaxed); }

}  // namespace orvane
