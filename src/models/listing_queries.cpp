#include "models/listing_queries.hpp"

#include "models/listing_joins.hpp"

namespace nd::models {
namespace {

constexpr std::string_view kSameListing =
    "seller_id = ? AND record_id = ? AND record_price = round(?::numeric, 2) AND media_condition = ?";
constexpr std::string_view kBestScoreFirst = "score DESC";

}  // namespace

database::Query<Listing> with_record_and_seller(database::Session& s) {
  return s.model<Listing>().preload("Record").preload("Seller");
}

Result<Listing> listing_with_relations(database::Session& s, std::int64_t id) {
  return with_record_and_seller(s).where("id = ?", id).first();
}

Result<std::vector<Listing>> best_scored(database::Session& s, std::int64_t n) {
  return with_record_and_seller(s).order(kBestScoreFirst).limit(n).find();
}

Result<std::vector<Listing>> random_listings(database::Session& s, std::int64_t n) {
  return with_record_and_seller(s).order("RANDOM()").limit(n).find();
}

Result<Listing> best_positive_scored(database::Session& s) {
  return with_record_and_seller(s).where("score > ?", 0).order(kBestScoreFirst).first();
}

Result<std::vector<Listing>> newest_listings(database::Session& s, std::int64_t n) {
  return with_record_and_seller(s).order("id DESC").limit(n).find();
}

Result<std::vector<Listing>> listings_of_seller(database::Session& s, const std::string& seller) {
  return with_record_and_seller(s).join(kJoinSellerOfListing).where(kSellerNamed, seller).find();
}

Result<std::int64_t> count_listings(database::Session& s) { return s.model<Listing>().count(); }

Result<std::int64_t> count_unevaluated(database::Session& s) {
  return s.model<Listing>().where("evaluated = ?", false).count();
}

Result<std::int64_t> record_evaluation(database::Session& s, std::int64_t id, bool kept) {
  return s.model<Listing>().where("id = ?", id).updates({{"evaluated", true}, {"kept", kept}});
}

Result<std::vector<std::string>> conditions_matching(database::Session& s, const std::string& pattern,
                                                     std::int64_t limit) {
  // The database removes duplicates and applies the limit.
  return s.model<Listing>().where("media_condition ILIKE ?", pattern).limit(limit).pluck<std::string>(
      "DISTINCT media_condition");
}

Result<Listing> same_listing(database::Session& s, std::uint64_t seller_id, std::uint64_t record_id, double price,
                             const std::string& media_condition) {
  return s.model<Listing>().where(kSameListing, seller_id, record_id, price, media_condition).first();
}

}  // namespace nd::models
