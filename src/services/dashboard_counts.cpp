#include "services/dashboard_counts.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "database/statement_group.hpp"
#include "models/listing_queries.hpp"
#include "models/recommendation_queries.hpp"
#include "models/record_queries.hpp"
#include "models/row_count_queries.hpp"

namespace nd::services {

// Each group of statements goes to the database together, the accuracy's
// with the first.
DashboardCounts read_dashboard_counts(database::DB& db, const models::SchemaFeatures& schema) {
  DashboardCounts c;
  bool counted = false;
  std::optional<double> accuracy;
  if (schema.row_counts) {
    auto rows = database::batch_built(db, {models::kept_counts_statement(), models::newest_model_accuracy_statement(db)});
    if (auto kept = models::kept_counts_from(rows[0])) {
      c.num_records = kept->records;
      c.num_listings = kept->listings;
      c.unevaluated = kept->unevaluated_listings;
      counted = true;
    }
    accuracy = models::newest_model_accuracy_from(db, std::move(rows[1]));
  }
  if (!counted) {
    std::vector<Result<database::Statement>> group = {models::count_records_statement(db),
                                                      models::count_listings_statement(db),
                                                      models::count_unevaluated_statement(db)};
    if (!schema.row_counts) group.push_back(models::newest_model_accuracy_statement(db));
    auto rows = database::batch_built(db, std::move(group));
    if (auto n = database::count_from(rows[0])) c.num_records = *n;
    if (auto n = database::count_from(rows[1])) c.num_listings = *n;
    if (auto n = database::count_from(rows[2])) c.unevaluated = *n;
    if (rows.size() > 3) accuracy = models::newest_model_accuracy_from(db, std::move(rows[3]));
  }
  if (accuracy) c.accuracy = *accuracy * 100.0;
  return c;
}

}  // namespace nd::services
