/*
 * Leases reserve bytes from one shared atomic counter and return them on release; moving a lease
 * empties its source, so no share is returned twice.
 */
#include "http/body_budget.hpp"

#include <utility>

namespace nd::http {

BodyBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyBudget::Lease::grow(std::size_t bytes) {
  if (!budget_) return false;
  auto& used = budget_->used_;
  std::size_t now = used.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the wrap that now + bytes could cause; used_ never passes total_, so the
    // difference cannot wrap either.
    if (bytes > budget_->total_ - now) return false;
  } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  bytes_ += bytes;
  return true;
}

void BodyBudget::Lease::release() {
  if (budget_ && bytes_ > 0) budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
  // A second release, such as the destructor's, then subtracts nothing.
  bytes_ = 0;
}

}  // namespace nd::http
