#pragma once
// The threads that run handlers: a fixed number per lane, each lane with a
// short queue in front. Expensive work runs only up to its own allowance
// (and as many such requests may wait), so a flood of expensive requests
// leaves the other workers to cheap ones; and one route's requests hold at
// most a share of the standard lane, so a route stalled on the database
// (waiting on a lock, say) leaves workers to the others. Nothing here grows
// without bound: a request beyond the queue is refused at once.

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

#include "http/admission.hpp"

namespace nd::http {

// Taken from ServerOptions (server_state.hpp); no defaults of its own.
struct PoolLimits {
  int workers;              // standard lane
  int long_workers;         // long-running lane; as many may wait there
  int queue;                // standard-lane requests waiting beyond idle workers
  int expensive;            // expensive requests running at once; as many may wait
  int route_share_percent;  // of the standard lane's workers, per route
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
  // nothing: the caller keeps the task's work) when there is no room.
  std::uint64_t submit(Admission admission, Task task);
  // Takes a task that has not started out of its queue; true then, and it
  // never runs (it is destroyed on the calling thread).
  bool withdraw(std::uint64_t ticket);

  // Waits until no task is queued or running, up to the deadline; true when
  // that happened.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);
  bool wait_idle();

  // Tasks running / waiting now, and submissions refused so far; read
  // without the lock, for statistics.
  std::int64_t running() const { return running_total_.load(std::memory_order_relaxed); }
  std::int64_t queued() const { return queued_total_.load(std::memory_order_relaxed); }
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::uint64_t ticket = 0;
    bool expensive = false;
    std::size_t route = Admission::kNoRoute;
    Task task;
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
  bool route_may_start(const Entry& entry) const;
  // Counts the entry's route load up or down (standard lane only).
  void count_route(const Entry& entry, int running, int waiting);
  bool idle() const { return standard_.waiting.empty() && long_.waiting.empty() && running_total_ == 0; }
  // The first waiting entry allowed to start, moved out; false when none.
  bool take_next(LaneState& lane, Entry& out);
  void work(LaneState& lane);

  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  LaneState standard_;
  LaneState long_;
  int expensive_running_ = 0;
  int expensive_waiting_ = 0;
  int route_workers_ = 0;  // of the standard lane, per route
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
