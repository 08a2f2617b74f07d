#include "http/worker_pool.hpp"

#include <algorithm>
#include <exception>

#include "core/log.hpp"

namespace nd::http {

namespace {

// The standard lane's limit never exceeds its threads.
AdaptiveLimitOptions within(AdaptiveLimitOptions o, int most) {
  o.max = std::min(o.max, most);
  o.min = std::min(o.min, o.max);
  return o;
}

}  // namespace

WorkerPool::WorkerPool(PoolLimits limits)
    : limits_(limits),
      running_limit_(within(limits.running, std::max(1, limits.workers))),
      expensive_limit_(limits.expensive) {
  standard_.threads = std::max(1, limits.workers);
  standard_.queue_limit = std::max(0, limits.queue);
  long_.threads = std::max(1, limits.long_workers);
  long_.queue_limit = long_.threads;
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  for (LaneState* l : {&standard_, &long_}) {
    for (int i = 0; i < l->threads; ++i) threads_.emplace_back([this, l] { work(*l); });
  }
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  standard_.cv.notify_all();
  long_.cv.notify_all();
  // Joined without the lock, since workers need it to finish. They leave only once their lane's
  // queue is empty, and a task must not call this, as its thread would join itself.
  for (auto& t : threads_) t.join();
  threads_.clear();
}

int WorkerPool::route_share() const {
  int share = std::clamp(limits_.route_share_percent, 1, 100);
  return std::max(1, running_limit_.limit() * share / 100);
}

int WorkerPool::held() const {
  const int share = route_share();
  int beyond = 0;
  for (const auto& [route, load] : routes_) beyond += std::max(0, load.running - share);
  return standard_.running - beyond;
}

int WorkerPool::free_room(const LaneState& l) const {
  if (&l == &long_) return std::max(0, l.threads - l.running);
  return std::max(0, std::min(running_limit_.limit() - held(), l.threads - l.running));
}

bool WorkerPool::has_room(const LaneState& l, const Entry& entry) const {
  if (static_cast<int>(l.waiting.size()) >= l.queue_limit + free_room(l)) return false;
  if (&l == &standard_) {
    auto it = routes_.find(entry.route);
    // The queue is not shared out: a burst on one route may wait in all of
    // it, and the workers the route may not take still admit the others.
    if (it != routes_.end() && it->second.running + it->second.waiting >= route_share() + l.queue_limit) return false;
  }
  // Against the allowance's ceiling, not the limit of the moment: a lower
  // limit makes them wait, and the queue wait refuses what waits too long.
  return !entry.expensive ||
         expensive_running_ + expensive_waiting_ < expensive_limit_.max() + std::max(0, limits_.expensive_queue);
}

bool WorkerPool::route_may_start(const Entry& entry) const {
  auto it = routes_.find(entry.route);
  return it == routes_.end() || it->second.running < route_share();
}

// Takes changes, not totals, and needs mu_ held. A route without load is erased, so the map stays
// small and a missing route means no load to the checks above.
void WorkerPool::count_route(const Entry& entry, int running, int waiting) {
  RouteLoad& load = routes_[entry.route];
  load.running += running;
  load.waiting += waiting;
  if (load.running == 0 && load.waiting == 0) routes_.erase(entry.route);
}

std::uint64_t WorkerPool::submit(Admission admission, Task task) {
  LaneState& l = lane(admission.lane);
  // The crawl lane is small and its own; the allowance guards the workers
  // the browser uses.
  Entry entry{0, admission.cost == Cost::expensive && admission.lane == Lane::standard, admission.route, std::move(task)};
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    if (!has_room(l, entry)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    ticket = entry.ticket = next_ticket_++;
    if (entry.expensive) ++expensive_waiting_;
    if (&l == &standard_) count_route(entry, 0, 1);
    l.waiting.push_back(std::move(entry));
    queued_total_.fetch_add(1, std::memory_order_relaxed);
  }
  l.cv.notify_one();
  return ticket;
}

bool WorkerPool::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

// Takes back an entry that is still queued. False means the ticket is not waiting: its task was
// already started, or it was withdrawn before.
bool WorkerPool::withdraw(std::uint64_t ticket) {
  Entry taken;
  {
    std::lock_guard lock(mu_);
    for (LaneState* l : {&standard_, &long_}) {
      auto it = std::find_if(l->waiting.begin(), l->waiting.end(), [ticket](const Entry& e) { return e.ticket == ticket; });
      if (it == l->waiting.end()) continue;
      taken = std::move(*it);
      l->waiting.erase(it);
      if (taken.expensive) --expensive_waiting_;
      if (l == &standard_) count_route(taken, 0, -1);
      queued_total_.fetch_sub(1, std::memory_order_relaxed);
      if (idle()) idle_cv_.notify_all();
      break;
    }
  }
  return taken.ticket != 0;  // the task goes here, outside the lock
}

bool WorkerPool::take_next(LaneState& l, Entry& out) {
  if (free_room(l) == 0) return false;
  bool expensive_allowed = expensive_running_ < expensive_limit_.limit();
  bool standard = &l == &standard_;
  auto it = std::find_if(l.waiting.begin(), l.waiting.end(), [&](const Entry& e) {
    return (!e.expensive || expensive_allowed) && (!standard || route_may_start(e));
  });
  if (it == l.waiting.end()) return false;
  out = std::move(*it);
  l.waiting.erase(it);
  ++l.running;
  out.running_at_start = l.running;
  if (out.expensive) {
    --expensive_waiting_;
    ++expensive_running_;
    out.running_at_start = expensive_running_;
  }
  if (standard) count_route(out, 1, -1);
  queued_total_.fetch_sub(1, std::memory_order_relaxed);
  running_total_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void WorkerPool::work(LaneState& l) {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(mu_);
      l.cv.wait(lock, [&] { return take_next(l, entry) || (stopping_ && l.waiting.empty()); });
      if (!entry.task) return;
    }
    Current current{this, &l, &entry, limits_.now()};
    current_ = &current;
    try {
      entry.task();
    } catch (const std::exception& e) {
      log::info("[http] failure escaping a request's worker task: {}", e.what());
    } catch (...) {
      log::info("[http] failure escaping a request's worker task");
    }
    current_ = nullptr;
    // What the task holds (its connection) goes before it counts as done:
    // the server may be destroyed once the pool is idle.
    entry.task = nullptr;
    const auto took = limits_.now() - current.started;
    std::lock_guard lock(mu_);
    if (!current.released) settle(l, entry, took);
    running_total_.fetch_sub(1, std::memory_order_relaxed);
    if (idle()) idle_cv_.notify_all();
  }
}

thread_local WorkerPool::Current* WorkerPool::current_ = nullptr;

void WorkerPool::release_current() {
  Current* c = current_;
  if (!c || c->released) return;
  c->released = true;
  WorkerPool& pool = *c->pool;
  const auto took = pool.limits_.now() - c->started;
  {
    std::lock_guard lock(pool.mu_);
    pool.settle(*c->lane, *c->entry, took);
  }
  // This thread is still busy: another one takes what may start now.
  c->lane->cv.notify_one();
}

void WorkerPool::settle(LaneState& l, const Entry& entry, std::chrono::steady_clock::duration took) {
  observe(l, entry, took);
  --l.running;
  if (entry.expensive) --expensive_running_;
  if (&l == &standard_) count_route(entry, -1, 0);
}

void WorkerPool::observe(LaneState& l, const Entry& entry, std::chrono::steady_clock::duration took) {
  if (&l != &standard_) return;  // crawls take minutes by nature
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(took);
  // Expensive requests are slow by nature: they would raise the standard
  // lane's baseline, and they have their own limit.
  AdaptiveLimit& limit = entry.expensive ? expensive_limit_ : running_limit_;
  const int before = limit.limit();
  limit.observe(latency, entry.running_at_start);
  if (limit.limit() > before) l.cv.notify_all();
}

LimitStats WorkerPool::running_limit() const {
  std::lock_guard lock(mu_);
  return running_limit_.stats();
}

LimitStats WorkerPool::expensive_limit() const {
  std::lock_guard lock(mu_);
  return expensive_limit_.stats();
}

bool WorkerPool::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // At the deadline the result is whether the pool is idle at that moment. Waiting does not stop
  // new submissions; the caller has to see to that.
  return idle_cv_.wait_until(lock, deadline, [this] { return idle(); });
}

bool WorkerPool::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return idle(); });
  return true;
}

}  // namespace nd::http
