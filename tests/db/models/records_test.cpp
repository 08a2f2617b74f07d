/*
 * Takes model objects through the real database and back to pin down what storage does to them:
 * defaults filled in, dates and prices normalized, list columns decoded, bad values refused. Rows
 * go in through insert and save, or through plain SQL where the test needs content that another
 * writer would leave, and are then read with model queries and compared by field or by their JSON
 * text. Apart from the test of externally written tables, the tests build on the listing from
 * stored_listing.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "models/json.hpp"
#include "models/models.hpp"
#include "support/sample_rows.hpp"

namespace nd::models {
namespace {

// The using declaration keeps the base overloads of stored_listing visible; the overload without
// arguments declared here would otherwise hide them, and its own call with three arguments would
// not compile.
class Records : public test::SampleRowsTest {
 protected:
  using SampleRowsTest::stored_listing;
  // Alice's listing of record 7 at 12.5.
  Listing stored_listing() {
    Seller s = stored_seller("alice");
    Record r = stored_record("7", "A", "T");
    return stored_listing(s.ID, r.ID, 12.5);
  }

  // Gives the first column of the first row. A NULL cell, or one that cannot be read, comes back
  // as the text NULL, so a test can compare plain strings.
  std::string column_text(const std::string& sql) {
    auto rows = db().raw(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    auto v = rows->get<std::optional<std::string>>(0, 0);
    return v && *v ? **v : "NULL";
  }
};

TEST_F(Records, ZeroValuedFieldsTakeTheirDefaults) {
  Record r;
  r.DiscogsID = "1";
  r.Artist = "A";
  r.Title = "T";
  r.Genres = std::vector<std::string>{};  // empty, stored as the default []
  ASSERT_TRUE(db().insert(r));
  // The year needs coalesce because joining text with NULL makes the whole result NULL. Genres was
  // set to an empty list and Styles was not set at all, and both must end up as [].
  EXPECT_EQ(column_text("SELECT genres::text || ' ' || styles::text || ' ' || coalesce(year::text, 'NULL') FROM discogs_record"),
            "[] [] NULL");

  auto back = db().model<Record>().where("id = ?", r.ID).first();
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Genres.has_value());
  EXPECT_TRUE(back->Genres->empty());
  EXPECT_FALSE(back->Year);
  EXPECT_NE(to_json(*back).find(R"("genres":[],"styles":[],"suggested_price":"","year":null,)"), std::string::npos)
      << to_json(*back);

  Listing l = stored_listing();
  RecordOfTheDay d = stored_day(l.ID);
  EXPECT_EQ(d.SelectionMethod, "thermodynamic_boltzmann");  // read back into memory
  ASSERT_TRUE(d.DesirabilityVotes.has_value());
  auto day = db().model<RecordOfTheDay>().where("date = ?", "2024-07-01").first();
  ASSERT_TRUE(day);
  EXPECT_EQ(day->SelectionMethod, "thermodynamic_boltzmann");
  EXPECT_FALSE(day->UtilityTerm);
}

// The time given is 20:00 UTC, which is 22:00 at an offset of two hours. Both the time of day and
// the offset are gone when the row is read back: 2024-07-01T00:00:00Z.
TEST_F(Records, DatesReadBackAsMidnightUtc) {
  Listing l = stored_listing();
  RecordOfTheDay d;
  // Late evening east of Greenwich: the stored day is the local one.
  d.Date = Timestamp::from_unix_nanos(Timestamp::utc_date(2024, 7, 1).unix_seconds * 1'000'000'000 + 20LL * 3600'000'000'000,
                                      2 * 3600);
  d.ListingID = l.ID;
  ASSERT_TRUE(db().insert(d));
  auto back = db().model<RecordOfTheDay>().where("id = ?", d.ID).first();
  ASSERT_TRUE(back);
  EXPECT_EQ(rfc3339(back->Date), "2024-07-01T00:00:00Z");

  RecordOfTheDay same_day;
  same_day.Date = Timestamp::utc_date(2024, 7, 1);
  same_day.ListingID = l.ID;
  auto st = db().insert(same_day);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::unique_violation));
}

// SQL NULL and the JSON value null are different contents: the first encodes as an empty list, the
// second as null. A list holding the string "8" in place of a number makes the whole read fail,
// with an error that names the column.
TEST_F(Records, ListColumnsReadByStoredContent) {
  Listing l = stored_listing();
  struct Case {
    const char* stored;  // SQL value of desirability_votes
    const char* json;    // the member as encoded afterwards
  };
  const Case cases[] = {
      {"NULL", "[]"},
      {"'[]'", "[]"},
      {"'null'", "null"},
      {"'[8, 4.5]'", "[8,4.5]"},
  };
  RecordOfTheDay d = stored_day(l.ID);
  for (const Case& c : cases) {
    test_database().exec(fmt::format("UPDATE discogs_recordoftheday SET desirability_votes = {}", c.stored));
    auto back = db().model<RecordOfTheDay>().where("id = ?", d.ID).first();
    ASSERT_TRUE(back) << c.stored << ": " << back.error().message();
    EXPECT_NE(to_json(*back).find(fmt::format(R"("desirability_votes":{},)", c.json)), std::string::npos)
        << c.stored << ": " << to_json(*back);
  }

  test_database().exec(R"(UPDATE discogs_recordoftheday SET desirability_votes = '["8"]')");
  auto wrong = db().model<RecordOfTheDay>().where("id = ?", d.ID).first();
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("desirability_votes"), std::string::npos) << wrong.error().message();
}

// JSON has no form for NaN or infinity, so the write must fail before any SQL goes out. The first
// save leaves [8] as a known stored value, and the capture starts after it, so that an empty log
// speaks for the failed save alone.
TEST_F(Records, UnencodableVoteWritesNothing) {
  Listing l = stored_listing();
  RecordOfTheDay d = stored_day(l.ID);
  d.DesirabilityVotes->push_back(8);
  ASSERT_TRUE(db().save(d));

  test::StatementCapture log(db());
  d.DesirabilityVotes->push_back(std::nan(""));
  d.AverageDesirability = std::nan("");
  auto st = db().save(d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(log.lines().empty());  // nothing was sent
  EXPECT_EQ(column_text("SELECT desirability_votes::text FROM discogs_recordoftheday"), "[8]");

  RecordOfTheDay fresh;
  fresh.Date = Timestamp::utc_date(2024, 7, 2);
  fresh.ListingID = l.ID;
  fresh.NoveltyVotes = std::vector<double>{INFINITY};
  ASSERT_FALSE(db().insert(fresh));
  EXPECT_EQ(db().model<RecordOfTheDay>().count(), 1);
}

// 19.999 is rounded to 20.00 rather than cut to 19.99, and 10000 is refused.
TEST_F(Records, PricesKeepTwoDecimalsWithinRange) {
  Listing l = stored_listing();
  l.RecordPrice = 19.999;
  ASSERT_TRUE(db().save(l));
  EXPECT_EQ(db().model<Listing>().where("id = ?", l.ID).first()->RecordPrice, 20.0);
  l.RecordPrice = 10000;
  EXPECT_FALSE(db().save(l));
}

TEST_F(Records, LoadedListingEncodesWithItsRelations) {
  Listing l = stored_listing();
  auto back = db().model<Listing>().where("discogs_listing.id = ?", l.ID).preload("Seller").preload("Record").first();
  ASSERT_TRUE(back);
  std::string json = to_json(*back);
  EXPECT_NE(json.find(R"("seller":{"id":1,"name":"alice","currency":"EUR",)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("record":{"id":1,"discogs_id":"7","artist":"A","title":"T","format":"",)"), std::string::npos)
      << json;
  // The raw string needs the delimiter j because the text contains a closing parenthesis followed
  // by a quote, in Mint (M), which would end a plain one.
  EXPECT_NE(json.find(R"j("record_price":12.5,"media_condition":"Mint (M)","score":0,"kept":false,)j"), std::string::npos)
      << json;
}

TEST_F(Records, ExternallyWrittenTablesRead) {
  // The doubled backslash reaches the server as \x0102, the hex form of the two bytes 1 and 2. No
  // model_version is given, so the v1.0 expected below has to come from the column's default.
  test_database().exec(
      "INSERT INTO discogs_recommendationmodel (created_at, updated_at, model_data, feature_names, last_accuracy) "
      "VALUES (now(), now(), '\\x0102', '[\"price\"]', 0.8125);"
      "INSERT INTO discogs_recommendationmetrics (session_date, accuracy, precision, num_samples, notes) "
      "VALUES ('2024-07-01 09:30:15.5+00', 0.9, 0.8, 40, 'n')");
  auto model = db().model<RecommendationModel>().order("updated_at DESC").first();
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(model->ModelData, (database::Bytes{1, 2}));
  EXPECT_EQ(model->LastAccuracy, 0.8125);
  EXPECT_EQ(model->ModelVersion, "v1.0");
  EXPECT_EQ(*model->FeatureNames, std::vector<std::string>{"price"});

  auto sessions = db().model<RecommendationMetrics>().order("session_date DESC").find();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(rfc3339(sessions->front().SessionDate), "2024-07-01T09:30:15.5Z");
  EXPECT_EQ(sessions->front().Precision, 0.8);
}

}  // namespace
}  // namespace nd::models
