#pragma once
// Statements kept as files in db/queries/, built into the binary.

#include <string_view>

namespace nd::models::sql {

// db/queries/random_listings.sql: one round of uniform draws of listing
// ids; $1 draws, $2 ids already chosen (bigint[]), $3 ids still wanted.
std::string_view random_listings_round();

}  // namespace nd::models::sql
