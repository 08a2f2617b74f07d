/*
 * Keeps callbacks in a list guarded by a mutex and runs them, newest first, once the token is
 * cancelled. A thread-local pointer names the token of the work in hand; scopes set and restore
 * it, and callback guards read it once, at construction.
 */
#include "core/cancellation.hpp"

#include <thread>

namespace nd {
namespace {

thread_local Cancellation* current = nullptr;

}  // namespace

void Cancellation::cancel() {
  std::unique_lock lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  // Callbacks run one at a time without the lock, so one may remove others.
  while (!callbacks_.empty()) {
    auto [id, fn] = std::move(callbacks_.back());
    callbacks_.pop_back();
    // Lets remove(), under the same lock, tell a callback in flight from one still queued or
    // already finished.
    running_id_ = id;
    lock.unlock();
    fn();
    lock.lock();
    running_id_ = 0;
  }
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::uint64_t Cancellation::on_cancel(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (cancelled_) {
    // Unlocked first, so that fn may use this token without deadlocking on its mutex.
    lock.unlock();
    fn();
    return 0;
  }
  std::uint64_t id = next_id_++;
  callbacks_.emplace_back(id, std::move(fn));
  return id;
}

void Cancellation::remove(std::uint64_t id) {
  // Zero means nothing was registered, and it equals the idle running_id_, so going on would spin.
  if (id == 0) return;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (running_id_ != id) {
        std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
        return;
      }
    }
    // The callback runs on the cancelling thread right now; it is short.
    std::this_thread::yield();
  }
}

Cancellation* current_cancellation() { return current; }

CancellationScope::CancellationScope(std::shared_ptr<Cancellation> c) : current_(std::move(c)), previous_(current) {
  current = current_.get();
}

CancellationScope::~CancellationScope() { current = previous_; }

CancelCallback::CancelCallback(std::function<void()> fn) : c_(current_cancellation()) {
  if (c_) id_ = c_->on_cancel(std::move(fn));
}

CancelCallback::~CancelCallback() {
  if (c_) c_->remove(id_);
}

}  // namespace nd
