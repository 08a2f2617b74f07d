#pragma once
// The lock that keeps two writers of one crawled listing apart, whichever
// server process each runs in (every instance shares the database, so the
// lock lives there rather than in the process).

#include <string>

#include "core/error.hpp"
#include "database/query_builder.hpp"

namespace nd::models {

// Waits until no other transaction holds the seller's or the release's
// ingestion lock, then holds both until this transaction ends. Taken as
// the first statement of a listing's transaction, before any lookup.
Status lock_listing_writers(database::Session& s, const std::string& seller_name, const std::string& release_key);

}  // namespace nd::models
