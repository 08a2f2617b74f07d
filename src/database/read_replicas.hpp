#pragma once
// Read-only replicas for the reads that tolerate a little lag. A
// ReadReplicas is a Session: each statement (or batch) runs on a replica
// that is up, taken in turn, or on the primary when none is. A statement
// that fails on a replica because its connection went away is run once
// more on a new connection to that replica; failing again, on the primary
// (it only reads), and the replica is taken out at once.
//
// A thread checks every replica each interval, off the request path: one
// that cannot be reached is down, one further behind the primary than the
// bound is lagging; both are skipped until a later check finds them fit.
// While the primary cannot be asked (it is failing over), lag cannot be
// measured: a replica that was up and still answers stays up, since the
// primary could not serve its reads anyway.
// Every change of state writes one log line.
//
// Only statements that read belong here: a replica refuses writes, and
// what a request wrote itself may not have reached it yet.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.hpp"
#include "database/database.hpp"
#include "database/replica_health.hpp"

namespace nd::database {

struct ReplicaServer {
  std::string name;      // "replica1": the statement log's server field
  std::string address;   // "host:port", for log lines
  std::string conninfo;  // as for the primary
};

struct ReplicaCheckSettings {
  std::chrono::milliseconds max_lag{5000};
  std::chrono::milliseconds interval{1000};
  // A server that has not answered its check within about this is down,
  // also when the network drops its packets without a word: it bounds the
  // check's statement on the server and, through tcp_user_timeout and
  // keepalives, the wait for its answer (connecting is bounded by the
  // connection's connect_timeout).
  std::chrono::milliseconds deadline{1000};
  // For the checks' own connections (one per server, outside the pools);
  // the deadline overrides its time-outs.
  ConnectionSettings connection{};
  // The primary's check connects as the primary's pool does (its
  // connection's target_session_attrs is the replicas').
  std::string primary_target_session_attrs;
};

struct ReplicaStatus {
  std::string name;
  std::string address;
  ReplicaState state;
};

class ReadReplicas final : public Session {
 public:
  // Checks every replica once before returning (a replica that is down
  // costs up to the connect time-out here), then keeps checking on a
  // thread of its own.
  ReadReplicas(std::shared_ptr<DB> primary, std::string primary_conninfo, std::vector<ReplicaServer> servers,
               PoolLimits replica_pool, ReplicaCheckSettings check);
  ~ReadReplicas() override;
  ReadReplicas(const ReadReplicas&) = delete;
  ReadReplicas& operator=(const ReadReplicas&) = delete;

  Result<Rows> run(const Statement& statement) override;
  std::vector<Result<Rows>> batch(const std::vector<Statement>& statements) override;

  // Checks every replica now (the thread does so every interval).
  void check_now();
  std::vector<ReplicaStatus> status() const;

  // Hands every replica's statement-log lines to `listener` too (tests).
  void set_statement_listener(const std::function<void(std::string_view)>& listener);

 private:
  struct Replica {
    ReplicaServer server;
    std::shared_ptr<DB> db;
    std::atomic<ReplicaState> state{ReplicaState::down};
    std::unique_ptr<Connection> probe;  // used by the checking thread only
  };

  // A replica that is up, in turn; null when none is.
  Replica* pick();
  void change_state(Replica& replica, const Judgement& judgement, bool always_log = false);
  // One round of checks; the first logs every replica's state.
  void check_locked(bool first);
  void check_until_stopped();

  std::shared_ptr<DB> primary_;
  const std::string primary_conninfo_;
  const ReplicaCheckSettings check_;
  ConnectionSettings primary_connection_;  // check_.connection, connecting as the primary's pool
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::atomic<std::size_t> next_{0};

  // Used by the checking thread (and check_now) only.
  std::mutex check_mutex_;
  std::unique_ptr<Connection> primary_probe_;
  PrimaryWalHistory primary_wal_;

  std::mutex stop_mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread checker_;
};

}  // namespace nd::database
