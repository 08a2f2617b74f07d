#include "database/read_replicas.hpp"

#include "core/log.hpp"

namespace nd::database {
namespace {

using Clock = PrimaryWalHistory::Clock;

// Asked of a replica: how far it has replayed and received, and how old the
// last transaction it replayed is.
const Statement kReplayPosition{
    "SELECT pg_is_in_recovery(), pg_last_wal_replay_lsn()::text, pg_last_wal_receive_lsn()::text, "
    "EXTRACT(EPOCH FROM now() - pg_last_xact_replay_timestamp())::float8",
    {},
    true,
    "replica_replay_position"};
// Asked of the primary: where its write-ahead log stands.
const Statement kPrimaryPosition{"SELECT pg_current_wal_lsn()::text", {}, true, "primary_wal_position"};

// Each cell can fail in two ways: a failed read rejects the whole answer, while an SQL NULL is
// valid and leaves that position or age unset.
Result<ReplayPosition> read_position(const Rows& rows) {
  auto in_recovery = rows.get<bool>(0, 0);
  auto replay = rows.get<std::optional<std::string>>(0, 1);
  auto receive = rows.get<std::optional<std::string>>(0, 2);
  auto age = rows.get<std::optional<double>>(0, 3);
  if (!in_recovery || !replay || !receive || !age) return fail("unexpected answer to the replay check");
  ReplayPosition p;
  p.in_recovery = *in_recovery;
  if (*replay) p.replay_lsn = parse_lsn(**replay);
  if (*receive) p.receive_lsn = parse_lsn(**receive);
  p.last_replay_age_seconds = *age;
  return p;
}

// Runs the statement on the probe connection, (re)connecting first when it
// is missing or stale; a connection lost on the way gets one more try on a
// new one, so a server restarted between two checks is not taken for down.
Result<Rows> ask(std::unique_ptr<Connection>& conn, const std::string& conninfo, const ConnectionSettings& settings,
                 const Statement& statement) {
  // At most two rounds: only a connection error in round 0 leads to round 1, and a failed open
  // returns at once.
  for (int attempt = 0;; ++attempt) {
    if (!conn || !conn->reusable()) {
      conn.reset();
      auto opened = Connection::open(conninfo, settings);
      if (!opened) return std::unexpected(opened.error());
      conn = std::move(*opened);
    }
    auto rows = conn->execute(statement);
    if (rows) return rows;
    // Dropped after any error, not just a lost connection, so the next call opens a new one.
    conn.reset();
    if (attempt > 0 || !rows.error().is(ErrorKind::connection)) return rows;
  }
}

// The checks' connections, bounded by the check's deadline. Keepalives
// probe each second, so a reply that stops coming is noticed after about a
// second more.
ReplicaCheckSettings with_deadline(ReplicaCheckSettings check) {
  check.connection.read_timeout = check.deadline;
  check.connection.tcp_user_timeout = check.deadline;
  check.connection.keepalives_idle = std::chrono::seconds(1);
  check.connection.keepalives_interval = std::chrono::seconds(1);
  return check;
}

}  // namespace

ReadReplicas::ReadReplicas(std::shared_ptr<DB> primary, std::string primary_conninfo,
                           std::vector<ReplicaServer> servers, PoolLimits replica_pool, ReplicaCheckSettings check)
    : primary_(std::move(primary)),
      primary_conninfo_(std::move(primary_conninfo)),
      check_(with_deadline(check)),
      primary_connection_(check_.connection),
      primary_wal_(check.max_lag + check.interval) {
  primary_connection_.target_session_attrs = check_.primary_target_session_attrs;
  for (ReplicaServer& server : servers) {
    auto replica = std::make_unique<Replica>();
    replica->db = std::make_shared<DB>(server.conninfo, replica_pool, server.name);
    replica->server = std::move(server);
    replicas_.push_back(std::move(replica));
  }
  {
    std::lock_guard lock(check_mutex_);
    check_locked(true);
  }
  checker_ = std::thread([this] { check_until_stopped(); });
}

ReadReplicas::~ReadReplicas() {
  {
    // Setting the flag under the mutex keeps the checker from missing the notify between testing
    // the flag and going to sleep.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  checker_.join();
}

ReadReplicas::Replica* ReadReplicas::pick() {
  const std::size_t n = replicas_.size();
  // Rotates the starting replica: with n = 3 and start = 4 the order tried is 1, 2, 0. With no
  // replicas the loop body, and so the modulo, is never reached.
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    Replica& r = *replicas_[(start + i) % n];
    if (r.state.load(std::memory_order_acquire) == ReplicaState::up) return &r;
  }
  return nullptr;
}

namespace {

const Error* lost_connection(const std::vector<Result<Rows>>& results) {
  for (const auto& r : results) {
    if (!r && r.error().is(ErrorKind::connection)) return &r.error();
  }
  return nullptr;
}

}  // namespace

// A replica address may stand for several servers (a proxy, a multi-host
// list): a connection that went away is first tried once more on the same
// replica, whose pool connects afresh (a proxy routes that to a standby
// still up), before the replica is taken out and the read goes to the
// primary, which may itself be failing over. Likewise for a batch.
Result<Rows> ReadReplicas::run(const Statement& statement) {
  if (Replica* replica = pick()) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto result = replica->db->run(statement);
      if (result || !result.error().is(ErrorKind::connection)) return result;
      if (attempt == 1) change_state(*replica, Judgement{ReplicaState::down, std::nullopt, result.error().message()});
    }
  }
  return primary_->run(statement);
}

std::vector<Result<Rows>> ReadReplicas::batch(const std::vector<Statement>& statements) {
  if (Replica* replica = pick()) {
    auto results = replica->db->batch(statements);
    if (!lost_connection(results)) return results;
    results = replica->db->batch(statements);
    const Error* lost = lost_connection(results);
    if (!lost) return results;
    change_state(*replica, Judgement{ReplicaState::down, std::nullopt, lost->message()});
  }
  return primary_->batch(statements);
}

void ReadReplicas::change_state(Replica& replica, const Judgement& judgement, bool always_log) {
  // The exchange lets only one of several threads reporting the same change see the old state, so
  // it is logged once.
  const ReplicaState before = replica.state.exchange(judgement.state, std::memory_order_acq_rel);
  if (before != judgement.state || always_log) {
    log::info("{}", state_change_message(replica.server.name, replica.server.address, before, judgement));
  }
}

void ReadReplicas::check_now() {
  std::lock_guard lock(check_mutex_);
  check_locked(false);
}

void ReadReplicas::check_locked(bool first) {
  const Clock::time_point asked = Clock::now();
  auto primary = ask(primary_probe_, primary_conninfo_, primary_connection_, kPrimaryPosition);
  auto lsn = primary ? primary->get<std::string>(0, 0) : Result<std::string>(std::unexpected(primary.error()));
  const auto parsed = lsn ? parse_lsn(*lsn) : std::nullopt;
  if (parsed) {
    primary_wal_.add(asked, *parsed);
  } else {
    primary_wal_.clear();  // each replica is judged on its own
  }
  for (auto& replica : replicas_) {
    auto rows = ask(replica->probe, replica->server.conninfo, check_.connection, kReplayPosition);
    auto position = rows ? read_position(*rows) : Result<ReplayPosition>(std::unexpected(rows.error()));
    Judgement judgement = judge(position, primary_wal_, Clock::now(), check_.max_lag);
    const ReplicaState before = replica->state.load(std::memory_order_acquire);
    change_state(*replica, keep_serving_without_primary(judgement, before, parsed.has_value()), first);
  }
}

void ReadReplicas::check_until_stopped() {
  std::unique_lock lock(stop_mutex_);
  // wait_for returns false when the interval passes without a stop, which starts a check. The lock
  // is released meanwhile so the destructor can set the flag during a slow check; it then waits in
  // join for that check to end.
  while (!stop_.wait_for(lock, check_.interval, [this] { return stopping_; })) {
    lock.unlock();
    check_now();
    lock.lock();
  }
}

void ReadReplicas::set_statement_listener(const std::function<void(std::string_view)>& listener) {
  for (auto& r : replicas_) r->db->set_statement_listener(listener);
}

std::vector<ReplicaStatus> ReadReplicas::status() const {
  std::vector<ReplicaStatus> out;
  for (const auto& r : replicas_) {
    out.push_back({r->server.name, r->server.address, r->state.load(std::memory_order_acquire)});
  }
  return out;
}

}  // namespace nd::database
