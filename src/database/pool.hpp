#pragma once
// A bounded pool of connections: at most `max_open` exist at once (callers
// beyond that wait for one to come back) and at most `max_idle` are kept
// when not in use. A connection the server has closed, or one left inside a
// transaction, is dropped instead of reused, so after a database restart the
// next statement gets a fresh connection.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace nd::database {

struct PoolLimits {
  std::size_t max_idle = 10;
  std::size_t max_open = 100;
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
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for one statement or transaction; blocks while all
  // `max_open` connections are in use.
  Result<Lease> acquire();

  std::size_t open_count() const;
  std::size_t idle_count() const;

 private:
  void give_back(std::unique_ptr<Connection> conn);

  const std::string conninfo_;
  const PoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // idle + leased + being opened
};

}  // namespace nd::database
