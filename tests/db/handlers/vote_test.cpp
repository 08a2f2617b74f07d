// Votes that meet database trouble: only a pick that is really absent is
// "not found"; a pick that cannot be read (its row locked past the lock
// timeout, the database unreachable) answers 503 saying the vote was not
// saved, and changes nothing.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "browse_fixture.hpp"
#include "core/timestamp.hpp"
#include "database/database.hpp"
#include "models/record_of_the_day_queries.hpp"
#include "support/loopback_listener.hpp"
#include "support/test_database.hpp"

namespace nd::handlers::test {
namespace {

using namespace std::chrono_literals;

const std::string kNotSaved =
    R"({"error":"Vote not saved: the record of the day could not be read, try again later"})";

class Votes : public BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    models::RecordOfTheDay day;
    day.Date = Timestamp::now_local();
    day.ListingID = listing({.seller_id = seller("shop"), .record_id = record({})});
    ASSERT_TRUE(db().insert(day));
    pick_ = static_cast<std::int64_t>(day.ID);
  }

  Reply vote(std::int64_t id) {
    return serve("POST", "/vote-record-of-the-day/" + std::to_string(id) + "/", "desirability=7&novelty=3",
                 {{"Content-Type", "application/x-www-form-urlencoded"}});
  }

  // The votes stored on the pick, read past the handler.
  std::size_t stored_votes() {
    auto day = models::pick_for_update(db(), pick_);
    EXPECT_TRUE(day) << day.error().message();
    return day && day->DesirabilityVotes ? day->DesirabilityVotes->size() : 0;
  }

  void expect_not_saved(const Reply& r) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kNotSaved);
    EXPECT_EQ(r.headers.get("Retry-After"), "1");
  }

  std::int64_t pick_ = 0;
};

TEST_F(Votes, OnlyAnAbsentPickIsNotFound) {
  EXPECT_EQ(vote(pick_).status, 200);
  Reply missing = vote(pick_ + 1000);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Record of the day not found"})");
  EXPECT_EQ(stored_votes(), 1u);
}

TEST_F(Votes, APickLockedPastTheLockTimeoutIsNotSavedRatherThanNotFound) {
  give_up_on_locks_after(200ms);
  // Another session holds the row, as a concurrent vote or a refresh would.
  auto holder = db().begin();
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(models::pick_for_update(*holder, pick_));

  expect_not_saved(vote(pick_));
  ASSERT_TRUE(holder->rollback());
  EXPECT_EQ(stored_votes(), 0u);
  EXPECT_EQ(vote(pick_).status, 200) << "the lock released, the vote goes through";
}

TEST_F(Votes, AnUnreachableDatabaseIsNotSavedRatherThanNotFound) {
  nd::test::LoopbackListener closed;
  const int port = closed.port();
  closed.close();  // connections to the port are refused from now on
  database::PoolLimits limits;
  limits.connection.connect_timeout = 2s;
  handler_->db = std::make_shared<database::DB>(
      database::connection_string("127.0.0.1", std::to_string(port), "postgres", "", "postgres", "disable"), limits);

  expect_not_saved(vote(pick_));
  EXPECT_EQ(stored_votes(), 0u);
}

// The session ends while COMMIT runs (a deferred trigger ends it, as a
// primary going away at that moment would): the vote may or may not be
// stored, and the reply says exactly that.
TEST_F(Votes, AVoteWhoseCommitAnswerIsLostSaysItsOutcomeIsUnknown) {
  test_database().exec(
      "CREATE OR REPLACE FUNCTION end_my_session() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$; "
      "CREATE CONSTRAINT TRIGGER end_session_at_commit AFTER UPDATE ON discogs_recordoftheday "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION end_my_session()");
  Reply r = vote(pick_);
  test_database().exec("DROP TRIGGER end_session_at_commit ON discogs_recordoftheday");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"Vote outcome unknown: the database went away during the commit"})");
  EXPECT_EQ(r.headers.get("Retry-After"), "1");
}

}  // namespace
}  // namespace nd::handlers::test
