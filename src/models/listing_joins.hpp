#pragma once
// The joins between listings, their records and their sellers, shared by the
// listing and record queries. All are inner joins: a listing whose related
// row is missing drops out of a query that joins it.

#include <string_view>

namespace nd::models {

inline constexpr std::string_view kJoinRecordOfListing =
    "JOIN discogs_record ON discogs_listing.record_id = discogs_record.id";
inline constexpr std::string_view kJoinSellerOfListing =
    "JOIN discogs_seller ON discogs_listing.seller_id = discogs_seller.id";
inline constexpr std::string_view kJoinListingsOfRecord =
    "JOIN discogs_listing ON discogs_record.id = discogs_listing.record_id";

// A seller selected by its exact name (letter case and spaces count).
inline constexpr std::string_view kSellerNamed = "discogs_seller.name = ?";

}  // namespace nd::models
