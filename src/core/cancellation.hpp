#pragma once
// Cancellation of work a client asked for. The HTTP layer cancels a
// request's token when its client goes away (or the server gives up on it);
// lower layers register a callback to stop early (the database layer
// cancels the running statement). The token of the request a thread is
// serving is reachable through current_cancellation(), so handlers need not
// pass it down by hand.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nd {

class Cancellation {
 public:
  static std::shared_ptr<Cancellation> make() { return std::make_shared<Cancellation>(); }

  // Idempotent; runs every registered callback once, on the calling thread.
  void cancel();
  bool cancelled() const;

  // Runs `fn` when cancelled (at once, on this thread, when already
  // cancelled). The returned id removes it again; remove() waits for a
  // callback that is running right now, so the caller may then free what
  // the callback uses.
  std::uint64_t on_cancel(std::function<void()> fn);
  void remove(std::uint64_t id);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

// The cancellation of the work the current thread does, or null.
Cancellation* current_cancellation();

// Makes `c` the current thread's cancellation for the scope's lifetime.
class CancellationScope {
 public:
  explicit CancellationScope(std::shared_ptr<Cancellation> c);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  std::shared_ptr<Cancellation> current_;
  Cancellation* previous_;
};

// Registers a callback on the current thread's cancellation (if any) for
// the guard's lifetime.
class CancelCallback {
 public:
  explicit CancelCallback(std::function<void()> fn);
  ~CancelCallback();
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  Cancellation* c_;
  std::uint64_t id_ = 0;
};

}  // namespace nd
