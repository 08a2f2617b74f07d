// The scoring form: every listed listing marked evaluated, kept when it is
// among the keepers, in a few set-based statements however long the form.

#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "browse_fixture.hpp"
#include "config/config.hpp"
#include "services/external_service.hpp"
#include "support/test_database.hpp"

namespace nd::handlers::test {
namespace {

using nd::test::StatementCapture;

class Scoring : public BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    // Training fails (nothing listens): the reply is success all the same.
    handler_->external_service = services::NewExternalService(std::make_shared<config::Config>(config::defaults()));
  }

  // evaluated and kept of every listing, in id order, as "id:ek" with t/f.
  std::string marks() {
    auto rows = db().raw("SELECT string_agg(id || ':' || evaluated::text || kept::text, ' ' ORDER BY id) FROM "
                         "(SELECT id, left(evaluated::text, 1) AS evaluated, left(kept::text, 1) AS kept "
                         "FROM discogs_listing) l");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->get<std::string>(0, 0).value_or("") : "";
  }

  std::size_t update_statements(const StatementCapture& statements) {
    const auto lines = statements.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("UPDATE \"discogs_listing\"") != std::string::npos;
    }));
  }
};

TEST_F(Scoring, ListedListingsAreMarkedAndOnlyThose) {
  const std::uint64_t s = seller("shop");
  const std::uint64_t r = record({});
  for (int i = 0; i < 5; ++i) listing({.seller_id = s, .record_id = r});
  // 1 listed twice, as a keeper; 2 listed; 3 a keeper but not listed; 4 and
  // 5 not listed; 999 listed, as a keeper, of no listing; "x" no number.
  Reply reply = serve("POST", "/submit-scoring-selections/",
                      "listing_ids=1&listing_ids=2&listing_ids=1&listing_ids=999&listing_ids=x"
                      "&keeper_ids=1&keeper_ids=3&keeper_ids=999",
                      {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"success":true})");
  EXPECT_EQ(marks(), "1:tt 2:tf 3:ff 4:ff 5:ff");
  EXPECT_EQ(last_admission_.cost, http::Cost::expensive);
}

TEST_F(Scoring, AFormOfTensOfThousandsOfIdsTakesAFewStatements) {
  const std::uint64_t s = seller("shop");
  const std::uint64_t r = record({});
  test_database().exec(fmt::format(
      "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, evaluated, kept) "
      "SELECT {}, {}, 1, 'M', false, false FROM generate_series(1, 12010)",
      s, r));
  // Listings 1..12000 listed, every third a keeper; 12001..12010 not
  // listed; 20001..40000 listed but of no listing.
  std::string form;
  const auto add = [&form](const char* name, int id) {
    if (!form.empty()) form += '&';
    form += fmt::format("{}={}", name, id);
  };
  for (int id = 1; id <= 12000; ++id) add("listing_ids", id);
  for (int id = 20001; id <= 40000; ++id) add("listing_ids", id);
  for (int id = 3; id <= 12010; id += 3) add("keeper_ids", id);

  StatementCapture statements(db());
  Reply reply =
      serve("POST", "/submit-scoring-selections/", form, {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(reply.status, 200);
  // 4,000 keepers in one statement, 28,000 others in a few.
  EXPECT_LE(update_statements(statements), 8u);

  auto counts = db().raw(
      "SELECT count(*) FILTER (WHERE evaluated AND kept = (id % 3 = 0) AND id <= 12000),"
      " count(*) FILTER (WHERE NOT evaluated AND NOT kept AND id > 12000) FROM discogs_listing");
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->get<std::int64_t>(0, 0).value_or(-1), 12000);
  EXPECT_EQ(counts->get<std::int64_t>(0, 1).value_or(-1), 10);
}

}  // namespace
}  // namespace nd::handlers::test
