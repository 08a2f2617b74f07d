// What a pool and a transaction do when the server under a connection
// stops being the primary, with the faults made for real on the test
// server: a session turned read-only (SQLSTATE 25006, as on a demoted
// primary), a session terminated by the administrator (57P01), and a
// session that ends while its commit runs.

#include <string>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "models/models.hpp"
#include "services/pick_votes.hpp"
#include "support/log_capture.hpp"
#include "support/sample_rows.hpp"

namespace nd::database {
namespace {

using models::RecordOfTheDay;
using models::Seller;

class Failover : public test::SampleRowsTest {
 protected:
  void TearDown() override { test_database().exec("DROP TABLE IF EXISTS commit_probe CASCADE"); }

  std::shared_ptr<DB> one_connection_pool() { return test_database().open_with({.max_idle = 1, .max_open = 1}); }

  static Status insert_seller(Tx& tx, const std::string& name) {
    Seller s;
    s.Name = name;
    s.Currency = "EUR";
    return tx.insert(s);
  }

  std::int64_t sellers_named(const std::string& name) {
    return db().model<Seller>().where("name = ?", name).count().value_or(-1);
  }
};

TEST_F(Failover, AConnectionThatTurnsReadOnlyIsDroppedAndTheNextStatementConnectsAfresh) {
  test::LogCapture log;
  auto pool = one_connection_pool();
  ASSERT_TRUE(pool);
  // The session now refuses writes as a standby's does.
  ASSERT_TRUE(pool->raw("SET default_transaction_read_only = on"));
  auto refused = pool->raw("INSERT INTO discogs_seller (name, currency) VALUES ('ro', 'EUR')");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("25006"), std::string::npos) << refused.error().message();
  EXPECT_TRUE(refused.error().is(ErrorKind::connection));

  auto next = pool->raw("INSERT INTO discogs_seller (name, currency) VALUES ('rw', 'EUR')");
  EXPECT_TRUE(next) << next.error().message();
  EXPECT_EQ(pool->pool().stats().sessions_opened, 2u);
  const std::string text = log.text();
  const std::string line = "the server is read-only (SQLSTATE 25006)";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << "one line per dropped connection:\n" << text;
}

TEST_F(Failover, ATransactionRefusedAsReadOnlyRunsOnceMoreOnANewConnection) {
  auto pool = one_connection_pool();
  ASSERT_TRUE(pool);
  int runs = 0;
  auto st = pool->transaction([&](Tx& tx) -> Status {
    ++runs;
    // Only the first run finds itself on a server that refuses writes.
    if (runs == 1) {
      if (auto r = tx.raw("SET TRANSACTION READ ONLY"); !r) return std::unexpected(r.error());
    }
    return insert_seller(tx, "retried");
  });
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(sellers_named("retried"), 1);
}

TEST_F(Failover, ATransactionWhoseSessionIsTerminatedRunsOnceMoreButNotTwice) {
  auto pool = one_connection_pool();
  ASSERT_TRUE(pool);
  int runs = 0;
  auto st = pool->transaction([&](Tx& tx) -> Status {
    ++runs;
    if (auto s = insert_seller(tx, "terminated"); !s) return s;
    auto r = tx.raw("SELECT pg_terminate_backend(pg_backend_pid())");
    return r ? ok() : Status(std::unexpected(r.error()));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::connection)) << st.error().message();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(sellers_named("terminated"), 0);
}

TEST_F(Failover, AStatementRefusedForItsOwnSakeIsNotRunAgain) {
  int runs = 0;
  auto st = db().transaction([&](Tx& tx) -> Status {
    ++runs;
    auto r = tx.raw("SELECT * FROM no_such_table");
    return r ? ok() : Status(std::unexpected(r.error()));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(runs, 1);
}

// The session ends while COMMIT runs (a deferred trigger terminates it):
// the answer never comes, so whether it committed is unknown, and the
// transaction is not run again.
class CommitLost : public Failover {
 protected:
  void SetUp() override {
    Failover::SetUp();
    test_database().exec(
        "CREATE OR REPLACE FUNCTION end_my_session() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$; "
        "CREATE TABLE commit_probe (id int); "
        "CREATE CONSTRAINT TRIGGER end_session_at_commit AFTER INSERT OR UPDATE ON discogs_recordoftheday "
        "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION end_my_session(); "
        "CREATE CONSTRAINT TRIGGER end_session_at_commit AFTER INSERT ON commit_probe "
        "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION end_my_session()");
  }
  void TearDown() override {
    test_database().exec("DROP TRIGGER IF EXISTS end_session_at_commit ON discogs_recordoftheday");
    Failover::TearDown();
  }
};

TEST_F(CommitLost, ItsOutcomeIsUnknownAndItIsNotRunAgain) {
  int runs = 0;
  auto st = db().transaction([&](Tx& tx) -> Status {
    ++runs;
    auto r = tx.raw("INSERT INTO commit_probe VALUES (1)");
    return r ? ok() : Status(std::unexpected(r.error()));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::commit_unknown)) << st.error().message();
  EXPECT_EQ(runs, 1);
}

TEST_F(CommitLost, AVoteWhoseCommitIsLostSaysItsOutcomeIsUnknown) {
  test_database().exec("ALTER TABLE discogs_recordoftheday DISABLE TRIGGER end_session_at_commit");
  Seller s = stored_seller("alice");
  models::Record r = stored_record("1", "x", "x");
  models::Listing l = stored_listing(s.ID, r.ID, 1);
  RecordOfTheDay day = stored_day(l.ID);
  ASSERT_FALSE(HasFailure());
  test_database().exec("ALTER TABLE discogs_recordoftheday ENABLE TRIGGER end_session_at_commit");
  EXPECT_EQ(services::vote_on_pick(db(), day.ID, 4, 2), services::VoteOutcome::unknown);
}

TEST_F(Failover, TargetSessionAttrsChoosesTheServer) {
  test::TestDatabase& t = test_database();
  const std::string conninfo = connection_string(t.host(), t.port(), t.user(), t.password(), t.name(), "disable");
  ConnectionSettings settings;
  settings.target_session_attrs = "read-write";
  EXPECT_TRUE(Connection::open(conninfo, settings));
  // The test server is a primary: asking for a standby finds none.
  settings.target_session_attrs = "standby";
  auto standby = Connection::open(conninfo, settings);
  ASSERT_FALSE(standby);
  EXPECT_NE(standby.error().message().find("standby"), std::string::npos) << standby.error().message();
}

}  // namespace
}  // namespace nd::database
