#pragma once
// Every statement the service runs on the record of the day
// (discogs_recordoftheday). A day is the date column's text (2024-07-01).

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "database/query_builder.hpp"
#include "models/models.hpp"

namespace nd::models {

// The pick stored for the day, with its listing's record and seller.
Result<RecordOfTheDay> todays_pick(database::Session& s, const std::string& date);

// Deletes the pick stored for the day, if any.
Result<std::int64_t> remove_todays_pick(database::Session& s, const std::string& date);

// The pick with this id, row-locked until the transaction ends.
Result<RecordOfTheDay> pick_for_update(database::Session& s, std::int64_t id);

}  // namespace nd::models
