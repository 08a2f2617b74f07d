#pragma once
// The record of the day as the dashboard and the refresh store it.

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "database/database.hpp"
#include "models/models.hpp"
#include "services/external_records.hpp"

namespace nd::handlers {

// Today in the server's zone as the date column holds it (2024-07-01).
std::string todayText();

// The listing with its record and seller.
Result<models::Listing> findListingWithRelations(database::DB& db, std::int64_t id);

// A new row for today for the listing the selection chose: the three
// metrics where the breakdown carries them as numbers, the method where it
// carries a text (else the column default applies); nothing else is set.
models::RecordOfTheDay newDayPick(const models::Listing& listing, const services::ThermodynamicResponse& selection);

}  // namespace nd::handlers
