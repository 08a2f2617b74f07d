#pragma once
// A counting semaphore that grants its slots strictly in the order tickets
// were drawn. The crawl draws a page's ticket when it launches the page's
// worker (without waiting), so pages get slots in launch order, highest
// page first, however the worker threads happen to be scheduled.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace nd::scraper {

class PageSlots {
 public:
  explicit PageSlots(int slots) : free_(slots) {}

  std::uint64_t draw() {
    std::lock_guard lock(mu_);
    return next_++;
  }

  // Waits until every earlier ticket has been served and a slot is free.
  void acquire(std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return serving_ == ticket && free_ > 0; });
    --free_;
    advance();
    cv_.notify_all();
  }

  void release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_all();
  }

  // Gives up a ticket that will never be used (its worker did not start),
  // so later tickets do not wait for it.
  void abandon(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    abandoned_.insert(ticket);
    advance_past_abandoned();
    cv_.notify_all();
  }

 private:
  void advance() {
    ++serving_;
    advance_past_abandoned();
  }
  void advance_past_abandoned() {
    while (abandoned_.erase(serving_) > 0) ++serving_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

}  // namespace nd::scraper
