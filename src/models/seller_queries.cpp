/*
 * Finds a seller by exact name and counts the sellers, both as named statements through the query
 * builder.
 */
#include "models/seller_queries.hpp"

namespace nd::models {

Result<Seller> seller_named(database::Session& s, const std::string& name) {
  return s.model<Seller>().named("seller_named").where("name = ?", name).first();
}

Result<std::int64_t> count_sellers(database::Session& s) { return s.model<Seller>().named("count_sellers").count(); }

}  // namespace nd::models
