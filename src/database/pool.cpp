/*
 * Hands out database connections under one mutex and takes them back when a Lease is released. An
 * acquire reuses the most recently returned idle connection, opens a new one while open_ is below
 * the bound, or waits on available_. Returned connections go through give_back, which keeps the
 * reusable ones and passes the rest to drop. A background thread closes surplus idle connections
 * until the destructor stops it. The mutex is not recursive, so it is released before calling
 * anything that locks it again.
 */
#include "database/pool.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace nd::database {

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back the connection held so far first; otherwise the move below would destroy it
    // without lowering open_, and its slot would be lost.
    release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    other.pool_ = nullptr;
  }
  return *this;
}

void Pool::Lease::release() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

// The thread starts here and uses the mutex and idle list at once, which works because closer_ is
// declared last and so is built last.
Pool::Pool(std::string conninfo, PoolLimits limits)
    : conninfo_(std::move(conninfo)), limits_(limits), closer_([this] { close_expired_until_stopped(); }) {}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  // The closer must end before the members it uses are destroyed. Leases hold a plain pointer to
  // the pool, so they must be gone by then too.
  closer_.join();
  std::lock_guard lock(mutex_);
  idle_.clear();
}

Result<Pool::Lease> Pool::acquire() { return acquire(false); }

Result<Pool::Lease> Pool::acquire_fresh() { return acquire(true); }

Result<Pool::Lease> Pool::acquire(bool fresh) {
  const auto deadline = std::chrono::steady_clock::now() + limits_.acquire_timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty() && !fresh) {
      std::unique_ptr<Connection> conn = std::move(idle_.back().conn);
      idle_.pop_back();
      lock.unlock();
      if (conn->reusable()) return Lease(this, std::move(conn));
      drop(std::move(conn));  // closed by the server meanwhile
      lock.lock();
      continue;
    }
    // At max_open 100 with 3 idle, the oldest idle one is closed, open_ falls to 99, and the next
    // pass leaves the loop to connect.
    if (fresh && !idle_.empty() && open_ >= limits_.max_open) {
      // Room for the new one: an idle connection makes way.
      std::unique_ptr<Connection> conn = std::move(idle_.front().conn);
      idle_.erase(idle_.begin());
      --open_;
      lock.unlock();
      conn.reset();
      lock.lock();
      continue;
    }
    if (open_ < limits_.max_open) break;
    ++waiters_;
    bool woken = available_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    --waiters_;
    // A wait that timed out still goes round again if a connection or a slot became free
    // meanwhile.
    if (!woken && idle_.empty() && open_ >= limits_.max_open) {
      ++acquire_timeouts_;
      return fail(fmt::format("timed out after {}ms waiting for a database connection ({} in use)",
                              limits_.acquire_timeout.count(), open_),
                  ErrorKind::timeout);
    }
  }
  // The slot is reserved before unlocking, so parallel callers cannot exceed max_open while this
  // one connects; a failed connect returns it.
  ++open_;
  lock.unlock();
  auto conn = Connection::open(conninfo_, limits_.connection);
  if (!conn) {
    lock.lock();
    --open_;
    available_.notify_one();
    return std::unexpected(conn.error());
  }
  ++sessions_opened_;
  return Lease(this, std::move(*conn));
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  if (!conn->reusable()) return drop(std::move(conn));
  std::unique_lock lock(mutex_);
  if (!stopping_) {
    idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
  } else {
    --open_;
    lock.unlock();
    conn.reset();
    lock.lock();
  }
  available_.notify_one();
}

// A connection dropped because its server went away or turned read-only
// says the same of the idle ones opened to that server before it: they
// are closed too, so the next statement connects afresh (and finds the
// server that now takes writes) instead of failing on each in turn.
void Pool::drop(std::unique_ptr<Connection> conn) {
  std::vector<IdleConnection> stale;
  const bool server_changed = !conn->drop_reason().empty();
  {
    std::lock_guard lock(mutex_);
    // With 4 idle connections and a changed server, open_ falls by 5 in all, so every waiter is
    // woken.
    --open_;
    if (server_changed) {
      stale.swap(idle_);
      open_ -= stale.size();
    }
    available_.notify_all();
  }
  if (server_changed) {
    log::info("Dropping a database connection to {}: {}; {} idle connection(s) closed with it, the next "
              "statement connects afresh",
              conn->server_address(), conn->drop_reason(), stale.size());
  }
  conn.reset();
  stale.clear();
}

std::vector<std::unique_ptr<Connection>> Pool::take_expired(std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> expired;
  std::size_t n = 0;
  while (idle_.size() - n > limits_.max_idle && now - idle_[n].since >= limits_.idle_close_after) ++n;
  for (std::size_t i = 0; i < n; ++i) expired.push_back(std::move(idle_[i].conn));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
  open_ -= n;
  return expired;
}

// Wakes a few times per idle period; closing happens outside the lock so
// that callers never wait on a server's goodbye.
void Pool::close_expired_until_stopped() {
  // An idle_close_after of 30000 ms gives a check every 7500 ms; the 10 ms floor keeps a tiny
  // setting from spinning.
  const auto period = std::max(std::chrono::milliseconds(10), limits_.idle_close_after / 4);
  std::unique_lock lock(mutex_);
  while (!stop_.wait_for(lock, period, [this] { return stopping_; })) {
    auto expired = take_expired(std::chrono::steady_clock::now());
    if (expired.empty()) continue;
    lock.unlock();
    expired.clear();
    lock.lock();
  }
}

std::size_t Pool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void Pool::count_statement(bool succeeded) {
  statements_run_.fetch_add(1, std::memory_order_relaxed);
  if (!succeeded) statements_failed_.fetch_add(1, std::memory_order_relaxed);
}

PoolStats Pool::stats() const {
  PoolStats s;
  {
    std::lock_guard lock(mutex_);
    s.open = open_;
    s.idle = idle_.size();
    s.waiters = waiters_;
  }
  // Connections still being opened count as in use here. Both numbers come from the same locked
  // read, so the subtraction cannot wrap.
  s.in_use = s.open - s.idle;
  s.acquire_timeouts = acquire_timeouts_.load(std::memory_order_relaxed);
  s.sessions_opened = sessions_opened_.load(std::memory_order_relaxed);
  s.statements_run = statements_run_.load(std::memory_order_relaxed);
  s.statements_failed = statements_failed_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace nd::database
