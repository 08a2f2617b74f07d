// The random sample of listings (db/queries/random_listings.sql and the
// loop around it described in db/README.md): ten distinct listings, each
// listing equally likely, also with gaps in the ids and with fewer than ten.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pg_session.hpp"
#include "support/test_database.hpp"

namespace nd::test {
namespace {

constexpr std::size_t kSample = 10;

std::string round_sql() {
  std::ifstream in(std::string(ND_SOURCE_DIR) + "/db/queries/random_listings.sql");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string id_array(const std::vector<std::string>& ids) {
  std::string a = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) a += (i ? "," : "") + ids[i];
  return a + "}";
}

// The loop the server runs around the round statement.
std::vector<std::string> random_listings(PgSession& s) {
  if (s.number("SELECT count(*) FROM (SELECT 1 FROM discogs_listing LIMIT 11) AS t") <= static_cast<std::int64_t>(kSample)) {
    return s.rows("SELECT id FROM discogs_listing ORDER BY random()");
  }
  static const std::string sql = round_sql();
  std::vector<std::string> chosen;
  int draws = 3 * kSample;
  for (int round = 0; round < 8 && chosen.size() < kSample; ++round, draws *= 4) {
    for (auto& id : s.rows(sql, {std::to_string(draws), id_array(chosen), std::to_string(kSample - chosen.size())})) {
      chosen.push_back(id);
    }
  }
  if (chosen.size() < kSample) {
    for (auto& id : s.rows("SELECT id FROM discogs_listing WHERE id <> ALL ($1::bigint[]) ORDER BY random() LIMIT $2",
                           {id_array(chosen), std::to_string(kSample - chosen.size())})) {
      chosen.push_back(id);
    }
  }
  return chosen;
}

class RandomSample : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    s_ = std::make_unique<PgSession>(test_database());
    s_->exec("INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');"
             "INSERT INTO discogs_record (discogs_id, artist, title) VALUES ('d', 'A', 'T')");
  }
  void listings(int n) {
    s_->exec("INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) "
             "SELECT 1, 1, 1, 'M' FROM generate_series(1, " + std::to_string(n) + ")");
  }
  std::unique_ptr<PgSession> s_;
};

TEST_F(RandomSample, EveryListingEquallyLikelyDespiteGapsInTheIds) {
  // Ids 1-5 and 101-120: a draw that took the next id after a gap would
  // favour 101 about twenty times over.
  listings(120);
  s_->exec("DELETE FROM discogs_listing WHERE id BETWEEN 6 AND 100");
  constexpr int kDraws = 300;
  std::map<std::string, int> seen;
  for (int i = 0; i < kDraws; ++i) {
    auto ids = random_listings(*s_);
    ASSERT_EQ(ids.size(), kSample);
    ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), kSample) << "a listing came twice";
    for (auto& id : ids) ++seen[id];
  }
  ASSERT_EQ(seen.size(), 25u) << "some listing was never drawn";
  // Each is expected kDraws * 10 / 25 = 120 times; a spread this wide has
  // a vanishing chance under uniform draws.
  for (auto& [id, n] : seen) {
    EXPECT_GT(n, 70) << "listing " << id;
    EXPECT_LT(n, 170) << "listing " << id;
  }
}

TEST_F(RandomSample, FewerListingsThanTheSampleGivesThemAll) {
  for (int have : {0, 1, 4, 10}) {
    s_->exec("TRUNCATE discogs_listing CASCADE");
    listings(have);
    auto ids = random_listings(*s_);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(have)) << have;
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(have)) << have;
  }
}

TEST_F(RandomSample, OneRoundNeverRepeatsOrReturnsChosenOnes) {
  listings(30);
  auto ids = s_->rows(round_sql(), {"200", "{1,2,3,4,5,6,7,8,9,10}", "20"});
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  for (int excluded = 1; excluded <= 10; ++excluded) EXPECT_FALSE(unique.contains(std::to_string(excluded)));
  EXPECT_LE(ids.size(), 20u);
}

}  // namespace
}  // namespace nd::test
