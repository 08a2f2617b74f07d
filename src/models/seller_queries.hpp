#pragma once
// Every statement the service runs on sellers (discogs_seller).

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "database/query_builder.hpp"
#include "models/models.hpp"

namespace nd::models {

// The seller of exactly this name.
Result<Seller> seller_named(database::Session& s, const std::string& name);

Result<std::int64_t> count_sellers(database::Session& s);

}  // namespace nd::models
