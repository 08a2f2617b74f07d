#pragma once
// A bounded pool of connections: at most `max_open` exist at once (callers
// beyond that wait for one to come back, up to `acquire_timeout`). At rest
// at most `max_idle` are kept; connections above that bound stay open until
// they have been idle for `idle_close_after`, so a steady load above the
// idle bound reuses its connections instead of reconnecting on every
// release. A connection the server has closed, or one left inside a
// transaction, is dropped instead of reused, so after a database restart
// the next statement gets a fresh connection. One dropped because its
// server went away or turned read-only takes the idle ones with it, with
// one log line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace nd::database {

struct PoolLimits {
  std::size_t max_idle = 10;
  std::size_t max_open = 100;
  std::chrono::milliseconds acquire_timeout{5000};
  std::chrono::milliseconds idle_close_after{30000};
  ConnectionSettings connection{};
};

// Numbers for metrics; each read on its own, so they need not add up.
struct PoolStats {
  std::size_t open = 0;  // idle + in use + being opened
  std::size_t idle = 0;
  std::size_t in_use = 0;
  std::size_t waiters = 0;
  std::uint64_t acquire_timeouts = 0;
  std::uint64_t sessions_opened = 0;
  std::uint64_t statements_run = 0;
  std::uint64_t statements_failed = 0;
};

class Pool {
 public:
  // Holds one connection while in use and gives it back when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) { other.pool_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { release(); }

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }
    void release();

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;
  };

  Pool(std::string conninfo, PoolLimits limits);
  ~Pool();

  const PoolLimits& limits() const { return limits_; }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for one statement or transaction; waits while all
  // `max_open` connections are in use, and fails (ErrorKind::timeout) when
  // none came back within `acquire_timeout`.
  Result<Lease> acquire();
  // As acquire(), but always on a new connection (closing an idle one when
  // the pool is full): for trying again after a connection failed.
  Result<Lease> acquire_fresh();

  std::size_t open_count() const;
  std::size_t idle_count() const;
  PoolStats stats() const;

  // Counts one statement for stats().
  void count_statement(bool succeeded);

 private:
  struct IdleConnection {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  Result<Lease> acquire(bool fresh);
  void give_back(std::unique_ptr<Connection> conn);
  void drop(std::unique_ptr<Connection> conn);
  // Takes out the connections above max_idle that have been idle long
  // enough; the caller closes them outside the lock.
  std::vector<std::unique_ptr<Connection>> take_expired(std::chrono::steady_clock::time_point now);
  void close_expired_until_stopped();

  const std::string conninfo_;
  const PoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::condition_variable stop_;
  bool stopping_ = false;
  // Oldest-idle first: taken from and given back at the end, so the front
  // holds the connections a lighter load no longer needs.
  std::vector<IdleConnection> idle_;
  std::size_t open_ = 0;  // idle + leased + being opened
  std::size_t waiters_ = 0;
  std::atomic<std::uint64_t> acquire_timeouts_{0};
  std::atomic<std::uint64_t> sessions_opened_{0};
  std::atomic<std::uint64_t> statements_run_{0};
  std::atomic<std::uint64_t> statements_failed_{0};
  std::thread closer_;
};

}  // namespace nd::database
