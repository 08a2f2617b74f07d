// Reads through ReadReplicas against real servers. The "replica" is the
// test database reached as a role of its own, so the test can make it go
// away (terminate its sessions and refuse its logins) and come back.

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/read_replicas.hpp"
#include "support/log_capture.hpp"
#include "support/test_database.hpp"

namespace nd::database {
namespace {

using namespace std::chrono_literals;

class ReadReplicasTest : public nd::test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    role_ = "nd_replica_" + std::to_string(std::random_device{}());
    test_database().exec("CREATE ROLE " + role_ + " LOGIN; GRANT pg_read_all_data TO " + role_);
  }
  void TearDown() override {
    replicas_.reset();
    test_database().exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role_ +
                         "'; DROP ROLE " + role_);
  }

  void open_replicas() {
    nd::test::TestDatabase& t = test_database();
    ReplicaCheckSettings check;
    check.interval = 60s;  // checks run when the test says
    replicas_ = std::make_unique<ReadReplicas>(
        t.handle(), connection_string(t.host(), t.port(), t.user(), t.password(), t.name(), "disable"),
        std::vector<ReplicaServer>{
            {"replica1", "the-replica", connection_string(t.host(), t.port(), role_, "", t.name(), "disable")}},
        PoolLimits{}, check);
    replicas_->set_statement_listener([this](std::string_view line) { keep(line); });
    db().set_statement_listener([this](std::string_view line) { keep(line); });
  }

  void keep(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line.substr(0, line.find(']') + 1));
  }
  // The servers that ran statements since the last call, in order.
  std::vector<std::string> servers() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

  // The replica goes away: its sessions end and new ones are refused.
  void take_replica_away() {
    test_database().exec("ALTER ROLE " + role_ + " NOLOGIN; SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE usename = '" + role_ + "'");
    // Termination is asynchronous; wait until the sessions are gone.
    for (int i = 0; i < 500; ++i) {
      auto left = db().raw("SELECT count(*) FROM pg_stat_activity WHERE usename = ?", role_);
      if (left && left->get<std::int64_t>(0, 0).value_or(-1) == 0) break;
      std::this_thread::sleep_for(10ms);
    }
    (void)servers();
  }

  ReplicaState state() const { return replicas_->status().at(0).state; }

  std::string role_;
  std::unique_ptr<ReadReplicas> replicas_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

using Servers = std::vector<std::string>;

TEST_F(ReadReplicasTest, ReadThatLosesItsReplicaIsRunAgainOnThePrimaryAndTheReplicaComesBack) {
  nd::test::LogCapture log;
  open_replicas();
  ASSERT_EQ(state(), ReplicaState::up);
  EXPECT_TRUE(log.has_line("Read replica replica1 (the-replica) is up and serves reads")) << log.text();
  test_database().exec("CREATE TABLE IF NOT EXISTS probe_rows (n int); INSERT INTO probe_rows VALUES (1), (2)");

  auto count = replicas_->raw("SELECT count(*) FROM probe_rows");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count->get<std::int64_t>(0, 0), 2);
  EXPECT_EQ(servers(), Servers{"[server=replica1]"});

  take_replica_away();
  count = replicas_->raw("SELECT count(*) FROM probe_rows");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count->get<std::int64_t>(0, 0), 2);
  // Failed there twice (the second time on a new connection), answered here.
  EXPECT_EQ(servers(), (Servers{"[server=replica1]", "[server=replica1]", "[server=primary]"}));
  EXPECT_EQ(state(), ReplicaState::down);

  // Down: skipped, and the checks that agree log nothing more.
  auto batch = replicas_->batch({{"SELECT 1", {}, true}, {"SELECT 2", {}, true}});
  ASSERT_TRUE(batch.at(0) && batch.at(1));
  EXPECT_EQ(servers(), (Servers{"[server=primary]", "[server=primary]"}));
  replicas_->check_now();
  replicas_->check_now();
  const std::string down = "Read replica replica1 (the-replica) is down:";
  const std::string text = log.text();
  EXPECT_NE(text.find(down), std::string::npos) << text;
  EXPECT_EQ(text.find(down), text.rfind(down)) << "one line per change:\n" << text;

  test_database().exec("ALTER ROLE " + role_ + " LOGIN");
  replicas_->check_now();
  EXPECT_EQ(state(), ReplicaState::up);
  ASSERT_TRUE(replicas_->raw("SELECT count(*) FROM probe_rows"));
  EXPECT_EQ(servers(), Servers{"[server=replica1]"});
  db().set_statement_listener(nullptr);
}

// Behind a proxy the replica address stays good when one standby goes: a
// read whose session ends under it is answered on a new connection there.
TEST_F(ReadReplicasTest, ReadWhoseReplicaSessionEndsIsAnsweredByTheReplicaOnANewConnection) {
  open_replicas();
  db().set_statement_listener(nullptr);  // the terminator's statements are not the reads'
  ASSERT_TRUE(replicas_->raw("SELECT 1"));
  (void)servers();
  std::thread terminator([this] {
    for (int i = 0; i < 500; ++i) {
      auto ended = db().raw("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = ? "
                            "AND query LIKE 'SELECT pg_sleep%'",
                            role_);
      if (ended && ended->get<std::int64_t>(0, 0).value_or(0) > 0) return;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto slow = replicas_->raw("SELECT pg_sleep(0.5), 7::bigint");
  terminator.join();
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->get<std::int64_t>(0, 1), 7);
  // Ended there after a moment, then slept its full half second there.
  EXPECT_EQ(servers(), (Servers{"[server=replica1]", "SLOW SQL >= 200ms [server=replica1]"}));
  EXPECT_EQ(state(), ReplicaState::up);
}

TEST_F(ReadReplicasTest, StatementRefusedByTheReplicaIsNotRetried) {
  open_replicas();
  auto missing = replicas_->raw("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(servers(), Servers{"[server=replica1]"});
  EXPECT_EQ(state(), ReplicaState::up);
  db().set_statement_listener(nullptr);
}

}  // namespace
}  // namespace nd::database
