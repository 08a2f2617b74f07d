#pragma once
// The threads that run handlers: a fixed number per lane, each lane with a
// queue in front. How many of the standard lane's requests run at once,
// and how many expensive ones among them, is an adaptive limit each
// (adaptive_limit.hpp) under a ceiling: the thread count, the expensive
// allowance. So a flood of expensive requests leaves the other workers to
// cheap ones, and latency climbing (CPUs saturated, a database stalled)
// holds more requests in the queue instead of running them all slower.
// One route's requests hold at most a share of the standard lane's limit,
// and what a route holds beyond its share (from before the limit fell)
// does not count against the others, so a route stalled on the database
// (waiting on a lock, say) leaves workers to the others. Nothing here
// grows without bound: a request beyond the queue is refused at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/adaptive_limit.hpp"
#include "http/admission.hpp"

namespace nd::http {

// Taken from ServerOptions (pool_sizing.hpp); no defaults of its own.
struct PoolLimits {
  int workers;              // standard lane
  int long_workers;         // long-running lane; as many may wait there
  int queue;                // standard-lane requests waiting beyond free room
  int expensive_queue;      // expensive requests that may wait beyond the allowance
  int route_share_percent;  // of the standard lane's limit, per route
  AdaptiveLimitOptions running;    // standard-lane requests running (max: workers)
  AdaptiveLimitOptions expensive;  // expensive ones among them (max: the allowance)
  // What a task's latency is measured with (a test's own clock).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(PoolLimits limits);
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void start();
  // Refuses new tasks, lets the workers finish the queued ones, joins them.
  // Not to be called from two threads at once.
  void stop();

  // Queues the task for its lane; returns its ticket, or 0 (and drops
  // nothing: the caller keeps the task's work) when there is no room or
  // the pool is stopping.
  std::uint64_t submit(Admission admission, Task task);
  // Once stop() has begun; a refusal then is no sign of overload.
  bool stopping() const;
  // Takes a task that has not started out of its queue; true then, and it
  // never runs (it is destroyed on the calling thread).
  bool withdraw(std::uint64_t ticket);

  // Called by a task on its worker thread once its reply is handed over
  // and only cleanup is left: it stops counting against the lane's limits
  // and its latency is taken, so the client's next request, which may
  // arrive before the task returns, does not find its own last one still
  // running. The pool stays busy (running(), wait_idle) until the task
  // returns. Nothing outside a task, or a second time.
  static void release_current();

  // Waits until no task is queued or running, up to the deadline; true when
  // that happened.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);
  bool wait_idle();

  // Tasks running / waiting now, and submissions refused so far; read
  // without the lock, for statistics.
  std::int64_t running() const { return running_total_.load(std::memory_order_relaxed); }
  std::int64_t queued() const { return queued_total_.load(std::memory_order_relaxed); }
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  // The adaptive limits of the standard lane and of its expensive requests.
  LimitStats running_limit() const;
  LimitStats expensive_limit() const;

 private:
  struct Entry {
    std::uint64_t ticket = 0;
    bool expensive = false;
    std::size_t route = Admission::kNoRoute;
    Task task;
    int running_at_start = 0;  // of its lane (its expensive ones, if expensive), itself included
  };
  // One route's requests in the standard lane.
  struct RouteLoad {
    int running = 0;
    int waiting = 0;
  };
  struct LaneState {
    int threads = 0;
    int queue_limit = 0;
    int running = 0;
    std::deque<Entry> waiting;
    std::condition_variable cv;
  };

  LaneState& lane(Lane l) { return l == Lane::long_running ? long_ : standard_; }
  bool has_room(const LaneState& lane, const Entry& entry) const;
  // Of the standard lane's limit, what one route may hold.
  int route_share() const;
  // The standard lane's running requests that count against its limit:
  // all but what routes hold beyond their share.
  int held() const;
  // Requests of the lane that may start now.
  int free_room(const LaneState& lane) const;
  bool route_may_start(const Entry& entry) const;
  // A finished task's latency, fed to its limit; wakes workers when the
  // limit rose.
  void observe(LaneState& lane, const Entry& entry, std::chrono::steady_clock::duration took);
  // What a task held while it counted as running, given back.
  void settle(LaneState& lane, const Entry& entry, std::chrono::steady_clock::duration took);
  // Counts the entry's route load up or down (standard lane only).
  void count_route(const Entry& entry, int running, int waiting);
  bool idle() const { return standard_.waiting.empty() && long_.waiting.empty() && running_total_ == 0; }
  // The first waiting entry allowed to start, moved out; false when none.
  bool take_next(LaneState& lane, Entry& out);
  void work(LaneState& lane);

  // The task this thread runs, for release_current().
  struct Current {
    WorkerPool* pool;
    LaneState* lane;
    const Entry* entry;
    std::chrono::steady_clock::time_point started;
    bool released = false;
  };
  static thread_local Current* current_;

  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  LaneState standard_;
  LaneState long_;
  int expensive_running_ = 0;
  int expensive_waiting_ = 0;
  AdaptiveLimit running_limit_;
  AdaptiveLimit expensive_limit_;
  std::unordered_map<std::size_t, RouteLoad> routes_;
  std::uint64_t next_ticket_ = 1;
  std::atomic<std::int64_t> running_total_{0};
  std::atomic<std::int64_t> queued_total_{0};
  std::atomic<std::uint64_t> refused_{0};
  bool started_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nd::http
