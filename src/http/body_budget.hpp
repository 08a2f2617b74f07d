#pragma once
// The bytes of request bodies the server holds at once, over every
// connection. Each request takes its share (its Content-Length, or chunk by
// chunk) in a Lease before the bytes are read, and gives it back when it is
// done; a request that does not fit is refused instead of read.

#include <atomic>
#include <cstddef>

namespace nd::http {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // One request's share; given back when released or destroyed. Any
  // thread may release it.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(BodyBudget& budget) : budget_(&budget) {}
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { release(); }

    // Adds bytes to the share; false (and nothing taken) when the budget
    // has not that much left.
    bool grow(std::size_t bytes);
    void release();
    std::size_t bytes() const { return bytes_; }

   private:
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace nd::http
