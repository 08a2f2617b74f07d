#pragma once
// The six table records. Field names follow the column names (RecordPrice is
// record_price); each record names its table and maps its columns for the
// database layer (schemas.cpp). Relation members (Listing::Seller,
// Listing::Record, RecordOfTheDay::Listing) are filled only when preloaded
// and otherwise hold zero values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/timestamp.hpp"
#include "database/schema.hpp"
#include "database/value.hpp"
#include "models/list_types.hpp"

namespace nd::models {

// One release on the marketplace, shared by all listings of it.
struct Record {
  std::uint64_t ID = 0;
  std::string DiscogsID;  // the marketplace release number in decimal; unique
  std::string Artist;
  std::string Title;
  std::string Format;
  std::string Label;
  std::optional<std::string> Catno;
  std::int64_t Wants = 0;
  std::int64_t Haves = 0;
  Timestamp Added;
  StringSlice Genres;
  StringSlice Styles;
  std::string SuggestedPrice;
  std::optional<std::int64_t> Year;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;

  static constexpr std::string_view TableName() { return "discogs_record"; }
  static const database::Schema<Record>& schema();
};

// One marketplace seller.
struct Seller {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Currency;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;

  static constexpr std::string_view TableName() { return "discogs_seller"; }
  static const database::Schema<Seller>& schema();
};

// One seller's offer of one record at one price and media condition.
struct Listing {
  std::uint64_t ID = 0;
  std::uint64_t SellerID = 0;
  models::Seller Seller;
  std::uint64_t RecordID = 0;
  models::Record Record;
  double RecordPrice = 0;
  std::string MediaCondition;
  double Score = 0;
  bool Kept = false;
  bool Evaluated = false;
  bool PredictedKeeper = false;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;

  static constexpr std::string_view TableName() { return "discogs_listing"; }
  static const database::Schema<Listing>& schema();
};

// The listing picked for one calendar day, with the selection's metrics and
// the users' ratings.
struct RecordOfTheDay {
  std::uint64_t ID = 0;
  Timestamp Date;  // stored as a date; read back as midnight UTC
  std::uint64_t ListingID = 0;
  models::Listing Listing;
  Timestamp CreatedAt;
  double ModelScore = 0;
  double EntropyMeasure = 0;
  double SystemTemperature = 0;
  std::optional<double> UtilityTerm;
  std::optional<double> EntropyTerm;
  std::optional<double> FreeEnergy;
  std::optional<double> SelectionProbability;
  std::optional<std::int64_t> TotalCandidates;
  std::optional<std::int64_t> ClusterCount;
  std::string SelectionMethod;
  FloatSlice DesirabilityVotes;
  FloatSlice NoveltyVotes;
  double AverageDesirability = 0;
  double AverageNovelty = 0;

  static constexpr std::string_view TableName() { return "discogs_recordoftheday"; }
  static const database::Schema<RecordOfTheDay>& schema();
};

// A stored keeper-prediction model (written by the recommender service).
struct RecommendationModel {
  std::uint64_t ID = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  database::Bytes ModelData;  // the three byte columns never go into JSON
  database::Bytes VectorizerData;
  database::Bytes ScalerData;
  StringSlice FeatureNames;
  double LastAccuracy = 0;  // a fraction of 1
  std::string ModelVersion;

  static constexpr std::string_view TableName() { return "discogs_recommendationmodel"; }
  static const database::Schema<RecommendationModel>& schema();
};

// The result of one training session (written by the recommender service).
struct RecommendationMetrics {
  std::uint64_t ID = 0;
  Timestamp SessionDate;
  double Accuracy = 0;
  double Precision = 0;
  std::int64_t NumSamples = 0;
  std::string Notes;

  static constexpr std::string_view TableName() { return "discogs_recommendationmetrics"; }
  static const database::Schema<RecommendationMetrics>& schema();
};

}  // namespace nd::models
