#include "database/pool.hpp"

namespace nd::database {

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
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

Pool::Pool(std::string conninfo, PoolLimits limits) : conninfo_(std::move(conninfo)), limits_(limits) {}

Pool::~Pool() {
  std::lock_guard lock(mutex_);
  idle_.clear();
}

Result<Pool::Lease> Pool::acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (conn->reusable()) return Lease(this, std::move(conn));
      conn.reset();  // closed by the server meanwhile
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < limits_.max_open) break;
    available_.wait(lock);
  }
  ++open_;
  lock.unlock();
  auto conn = Connection::open(conninfo_);
  if (!conn) {
    lock.lock();
    --open_;
    available_.notify_one();
    return std::unexpected(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  bool keep = conn->reusable();
  std::unique_lock lock(mutex_);
  if (keep && idle_.size() < limits_.max_idle) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
    lock.unlock();
    conn.reset();
    lock.lock();
  }
  available_.notify_one();
}

std::size_t Pool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace nd::database
