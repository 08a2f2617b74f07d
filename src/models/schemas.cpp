// Column mappings of the six records, in declaration order.
#include "database/database.hpp"
#include "models/models.hpp"

namespace nd::models {

using database::belongs_to;
using database::column;
using database::kCreatedAt;
using database::kHasDefault;
using database::kPrimaryKey;
using database::kUpdatedAt;

// The mapping is built on the first call and shared from then on. A function-local static is
// initialized once, even when several threads call at the same time, and lives until the program
// ends, so the returned reference can be kept. The other five schema() functions work the same
// way.
const database::Schema<Record>& Record::schema() {
  // Each entry ties a member pointer to a column name. The compiler checks the member, but the
  // name is plain text that meets the table only at run time. Catno and Year are the std::optional
  // members, which keeps a NULL apart from an empty string or a 0.
  static const database::Schema<Record> s(TableName(), {
      column<&Record::ID>("id", kPrimaryKey),
      column<&Record::DiscogsID>("discogs_id"),
      column<&Record::Artist>("artist"),
      column<&Record::Title>("title"),
      column<&Record::Format>("format", kHasDefault),
      column<&Record::Label>("label"),
      column<&Record::Catno>("catno"),
      column<&Record::Wants>("wants", kHasDefault),
      column<&Record::Haves>("haves", kHasDefault),
      column<&Record::Added>("added", kHasDefault),
      column<&Record::Genres>("genres", kHasDefault),
      column<&Record::Styles>("styles", kHasDefault),
      column<&Record::SuggestedPrice>("suggested_price", kHasDefault),
      column<&Record::Year>("year"),
      column<&Record::CreatedAt>("created_at", kCreatedAt),
      column<&Record::UpdatedAt>("updated_at", kUpdatedAt),
  });
  return s;
}

const database::Schema<Seller>& Seller::schema() {
  // SQL fragments such as "discogs_seller.name ILIKE ?" spell column names out by hand, so a
  // renamed column has to change there as well as here.
  static const database::Schema<Seller> s(TableName(), {
      column<&Seller::ID>("id", kPrimaryKey),
      column<&Seller::Name>("name"),
      column<&Seller::Currency>("currency"),
      column<&Seller::CreatedAt>("created_at", kCreatedAt),
      column<&Seller::UpdatedAt>("updated_at", kUpdatedAt),
  });
  return s;
}

const database::Schema<Listing>& Listing::schema() {
  // The second list holds relations, which are not columns of this table. The key is mapped as a
  // column in the first list, and belongs_to pairs it with the member for the row it points to:
  // with SellerID 7, Seller is the place for the discogs_seller row of id 7. The quoted names are
  // the ones preload paths use, so "Listing.Record" in todays_pick depends on "Record" here.
  static const database::Schema<Listing> s(
      TableName(),
      {
          column<&Listing::ID>("id", kPrimaryKey),
          column<&Listing::SellerID>("seller_id"),
          column<&Listing::RecordID>("record_id"),
          column<&Listing::RecordPrice>("record_price"),
          column<&Listing::MediaCondition>("media_condition"),
          column<&Listing::Score>("score", kHasDefault),
          column<&Listing::Kept>("kept", kHasDefault),
          column<&Listing::Evaluated>("evaluated", kHasDefault),
          column<&Listing::PredictedKeeper>("predicted_keeper", kHasDefault),
          column<&Listing::CreatedAt>("created_at", kCreatedAt),
          column<&Listing::UpdatedAt>("updated_at", kUpdatedAt),
      },
      {
          belongs_to<&Listing::Seller, &Listing::SellerID>("Seller"),
          belongs_to<&Listing::Record, &Listing::RecordID>("Record"),
      });
  return s;
}

const database::Schema<RecordOfTheDay>& RecordOfTheDay::schema() {
  // The six members from UtilityTerm to ClusterCount are std::optional, so a metric that was not
  // stored stays distinct from one that is 0. The "Listing" relation is the first step of both
  // preload paths in todays_pick; the second step is looked up among the relations of Listing.
  static const database::Schema<RecordOfTheDay> s(
      TableName(),
      {
          column<&RecordOfTheDay::ID>("id", kPrimaryKey),
          column<&RecordOfTheDay::Date>("date"),
          column<&RecordOfTheDay::ListingID>("listing_id"),
          column<&RecordOfTheDay::CreatedAt>("created_at", kCreatedAt),
          column<&RecordOfTheDay::ModelScore>("model_score"),
          column<&RecordOfTheDay::EntropyMeasure>("entropy_measure"),
          column<&RecordOfTheDay::SystemTemperature>("system_temperature"),
          column<&RecordOfTheDay::UtilityTerm>("utility_term"),
          column<&RecordOfTheDay::EntropyTerm>("entropy_term"),
          column<&RecordOfTheDay::FreeEnergy>("free_energy"),
          column<&RecordOfTheDay::SelectionProbability>("selection_probability"),
          column<&RecordOfTheDay::TotalCandidates>("total_candidates"),
          column<&RecordOfTheDay::ClusterCount>("cluster_count"),
          column<&RecordOfTheDay::SelectionMethod>("selection_method", kHasDefault),
          column<&RecordOfTheDay::DesirabilityVotes>("desirability_votes", kHasDefault),
          column<&RecordOfTheDay::NoveltyVotes>("novelty_votes", kHasDefault),
          column<&RecordOfTheDay::AverageDesirability>("average_desirability", kHasDefault),
          column<&RecordOfTheDay::AverageNovelty>("average_novelty", kHasDefault),
      },
      {
          belongs_to<&RecordOfTheDay::Listing, &RecordOfTheDay::ListingID>("Listing"),
      });
  return s;
}

const database::Schema<RecommendationModel>& RecommendationModel::schema() {
  // newest_model_first narrows its select to id and last_accuracy, so the three byte columns
  // mapped here stay out of that read. Code that wants another field from that query has to add
  // its column to the select too.
  static const database::Schema<RecommendationModel> s(TableName(), {
      column<&RecommendationModel::ID>("id", kPrimaryKey),
      column<&RecommendationModel::CreatedAt>("created_at", kCreatedAt),
      column<&RecommendationModel::UpdatedAt>("updated_at", kUpdatedAt),
      column<&RecommendationModel::ModelData>("model_data"),
      column<&RecommendationModel::VectorizerData>("vectorizer_data"),
      column<&RecommendationModel::ScalerData>("scaler_data"),
      column<&RecommendationModel::FeatureNames>("feature_names", kHasDefault),
      column<&RecommendationModel::LastAccuracy>("last_accuracy", kHasDefault),
      column<&RecommendationModel::ModelVersion>("model_version", kHasDefault),
  });
  return s;
}

const database::Schema<RecommendationMetrics>& RecommendationMetrics::schema() {
  // session_date carries the kCreatedAt flag although its name differs: the role comes from the
  // flag, not from the column name. sessions_newest_first sorts on this column.
  static const database::Schema<RecommendationMetrics> s(TableName(), {
      column<&RecommendationMetrics::ID>("id", kPrimaryKey),
      column<&RecommendationMetrics::SessionDate>("session_date", kCreatedAt),
      column<&RecommendationMetrics::Accuracy>("accuracy"),
      column<&RecommendationMetrics::Precision>("precision"),
      column<&RecommendationMetrics::NumSamples>("num_samples"),
      column<&RecommendationMetrics::Notes>("notes"),
  });
  return s;
}

}  // namespace nd::models
