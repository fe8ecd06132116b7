#include "web/body_budget.hpp"

namespace velmora::web {

bool BodyBudget::take(uint64_t n) {
  uint64_t left = left_.load(std::memory_order_relaxed);
  do {
    if (left < n) return false;
  } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
  return true;
}

bool BodyBudget::Reservation::grow_to(uint64_t total) {
  if (total <= bytes_) return true;
  if (!budget_->take(total - bytes_)) return false;
  bytes_ = total;
  return true;
}

void BodyBudget::Reservation::release() {
  if (bytes_ > 0) budget_->give(bytes_);
  bytes_ = 0;
}

}  // namespace velmora::web
