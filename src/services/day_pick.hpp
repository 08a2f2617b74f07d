#pragma once
// The record of the day: which listing the dashboard shows and how a new
// pick is stored (the ratings of a pick: pick_votes.hpp).

#include <optional>
#include <string>

#include "database/database.hpp"
#include "models/models.hpp"
#include "services/external_records.hpp"

namespace nd::services {

class ExternalService;

// Today in the server's zone as the date column holds it (2024-07-01).
std::string today_text();

// A new row for today for the listing the selection chose: the three
// metrics where the breakdown carries them as numbers, the method where it
// carries a text (else the column default applies); nothing else is set.
models::RecordOfTheDay new_day_pick(const models::Listing& listing, const ThermodynamicResponse& selection);

// The pick as the dashboard shows it; absent parts are sent as null.
struct DashboardPick {
  std::optional<models::Listing> listing;
  std::optional<models::RecordOfTheDay> day;
  Breakdown breakdown;
};

// Today's pick for the dashboard; never fails:
//  - stored and no forced refresh: the stored pick with its metrics;
//  - else (a forced refresh first deletes today's row) the selection
//    service chooses, and the chosen listing is stored as today's pick;
//    when a concurrent request stored one first, that stored pick is shown;
//  - the service unreachable: the best-scored listing is shown, not stored;
//  - the service declining, or its listing missing: no pick.
DashboardPick dashboard_pick(database::DB& db, const ExternalService& selector, bool force_refresh);

}  // namespace nd::services
