/*
 * Checks the exact JSON text that to_json produces for the model types, including field order,
 * nulls and timestamps. Two helpers supply the text of an empty record and an empty seller, which
 * the listing test embeds as nested objects. The expected strings are compared literally, so
 * adding, renaming or reordering a serialized field means updating them here.
 */
#include <gtest/gtest.h>

#include "models/json.hpp"

namespace nd::models {
namespace {

// How a default-constructed Timestamp is printed; the tests use it wherever a time was left unset.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// The text goes through fmt, so literal braces are doubled and {0} is the zero time, used three
// times. Unset catno, genres, styles and year are null, while plain strings and numbers print as
// "" and 0.
std::string zero_record() {
  return fmt::format(
      R"j({{"id":0,"discogs_id":"","artist":"","title":"","format":"","label":"","catno":null,"wants":0,"haves":0,)j"
      R"j("added":"{0}","genres":null,"styles":null,"suggested_price":"","year":null,"created_at":"{0}","updated_at":"{0}"}})j",
      kZeroTime);
}

std::string zero_seller() {
  return fmt::format(R"j({{"id":0,"name":"","currency":"","created_at":"{0}","updated_at":"{0}"}})j", kZeroTime);
}

TEST(RecordJson, ListingWithoutRelationsCarriesZeroObjects) {
  Listing l;
  l.ID = 4;
  l.SellerID = 2;
  l.RecordID = 3;
  l.RecordPrice = 12.5;
  l.MediaCondition = "Near Mint (NM or M-)";
  l.Kept = true;
  l.CreatedAt = Timestamp::utc_date(2024, 7, 1);
  // The arguments are nanoseconds since the epoch and an offset in seconds: 09:30:15.5 UTC shifted
  // by 7200 gives 11:30:15.5+02:00, with trailing zeros of the fraction dropped.
  l.UpdatedAt = Timestamp::from_unix_nanos(1719826215'500000000, 7200);
  // The raw strings need the j delimiter because the condition text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. The seller and record ids are set but
  // their objects are not, so both are written in full with zero values.
  EXPECT_EQ(to_json(l), fmt::format(R"j({{"id":4,"seller_id":2,"seller":{0},"record_id":3,"record":{1},)j"
                                    R"j("record_price":12.5,"media_condition":"Near Mint (NM or M-)","score":0,)j"
                                    R"j("kept":true,"evaluated":false,"predicted_keeper":false,)j"
                                    R"j("created_at":"2024-07-01T00:00:00Z","updated_at":"2024-07-01T11:30:15.5+02:00"}})j",
                                    zero_seller(), zero_record()));
}

TEST(RecordJson, RecordOptionalsAndLists) {
  Record r;
  r.ID = 1;
  r.DiscogsID = "249504";
  r.Artist = "Rick Astley";
  r.Title = "Never Gonna Give You Up";
  r.Format = "Vinyl, 7\"";
  r.Label = "RCA";
  // An empty string that has been set must print as "" and not null; the same goes for the empty
  // Styles list below, which prints as [].
  r.Catno = "";
  r.Wants = 10;
  r.Haves = 3;
  r.Genres = std::vector<std::string>{"Electronic", "Pop"};
  r.Styles = std::vector<std::string>{};
  r.Year = 1987;
  EXPECT_EQ(to_json(r), fmt::format(R"j({{"id":1,"discogs_id":"249504","artist":"Rick Astley",)j"
                                    R"j("title":"Never Gonna Give You Up","format":"Vinyl, 7\"","label":"RCA",)j"
                                    R"j("catno":"","wants":10,"haves":3,"added":"{0}","genres":["Electronic","Pop"],)j"
                                    R"j("styles":[],"suggested_price":"","year":1987,"created_at":"{0}","updated_at":"{0}"}})j",
                                    kZeroTime));
}

TEST(RecordJson, RecordOfTheDayNestsItsListing) {
  RecordOfTheDay d;
  d.ID = 9;
  d.Date = Timestamp::utc_date(2024, 7, 1);
  d.ListingID = 4;
  d.Listing.ID = 4;
  d.ModelScore = 0.75;
  d.FreeEnergy = -1.5;
  d.TotalCandidates = 120;
  d.SelectionMethod = "thermodynamic_boltzmann";
  // The votes are 8 and 4, yet average_desirability is expected to be 0: the average is written
  // from its own field and not worked out during serialization.
  d.DesirabilityVotes = std::vector<double>{8, 4};
  std::string json = to_json(d);
  // Only the start and end of the text are compared, which leaves out most of the nested listing.
  // This literal does not pass through fmt, so its braces are single, unlike those in the ending.
  EXPECT_TRUE(json.starts_with(R"j({"id":9,"date":"2024-07-01T00:00:00Z","listing_id":4,"listing":{"id":4,"seller_id":0,"seller":{"id":0,)j"))
      << json;
  EXPECT_TRUE(json.ends_with(fmt::format(
      R"j(,"created_at":"{}","model_score":0.75,"entropy_measure":0,"system_temperature":0,"utility_term":null,)j"
      R"j("entropy_term":null,"free_energy":-1.5,"selection_probability":null,"total_candidates":120,)j"
      R"j("cluster_count":null,"selection_method":"thermodynamic_boltzmann","desirability_votes":[8,4],)j"
      R"j("novelty_votes":null,"average_desirability":0,"average_novelty":0}})j",
      kZeroTime)))
      << json;
}

TEST(RecordJson, ModelLeavesOutItsBytes) {
  RecommendationModel m;
  m.ID = 1;
  // Filled with bytes so that the comparison would fail if they were ever written; the expected
  // text has no field for them.
  m.ModelData = {1, 2, 3};
  m.FeatureNames = std::vector<std::string>{"price"};
  m.LastAccuracy = 0.8125;
  m.ModelVersion = "v1.0";
  EXPECT_EQ(to_json(m), fmt::format(R"j({{"id":1,"created_at":"{0}","updated_at":"{0}","feature_names":["price"],)j"
                                    R"j("last_accuracy":0.8125,"model_version":"v1.0"}})j",
                                    kZeroTime));

  RecommendationMetrics s;
  s.SessionDate = Timestamp::utc_date(2024, 7, 1);
  s.Accuracy = 0.9;
  s.Precision = 0.5;
  s.NumSamples = 40;
  EXPECT_EQ(to_json(s), R"j({"id":0,"session_date":"2024-07-01T00:00:00Z","accuracy":0.9,"precision":0.5,)j"
                        R"j("num_samples":40,"notes":""})j");
}

TEST(RecordJson, ListsOfRecords) {
  EXPECT_EQ(to_json(std::vector<Seller>{}), "[]");
  Seller s;
  s.ID = 2;
  s.Name = "vinyl<shop>";
  s.Currency = "EUR";
  EXPECT_EQ(to_json(std::vector<Seller>{s}),
            fmt::format(R"j([{{"id":2,"name":"vinyl\u003cshop\u003e","currency":"EUR","created_at":"{0}","updated_at":"{0}"}}])j",
                        kZeroTime));
}

}  // namespace
}  // namespace nd::models
