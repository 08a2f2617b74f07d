#pragma once
// Every statement on the seller history table (seller_history, from
// db/migrations/003_seller_history.sql).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "database/session.hpp"

namespace nd::models {

struct SellerHistoryRow {
  std::string Seller;
  std::string LastInventory;  // "2024-07-01"
  std::vector<std::int64_t> RecordIDs;
};

// The seller's row, or none. for_update takes its row lock (inside a
// transaction), held until the transaction ends.
Result<std::optional<SellerHistoryRow>> seller_history_row(database::Session& s, const std::string& seller,
                                                           bool for_update = false);

// Inserts the row unless the seller has one; false when it had (another
// writer's insert, waited for until it committed or rolled back).
Result<bool> insert_seller_history_row(database::Session& s, const SellerHistoryRow& row);

// Replaces the date and IDs of the seller's existing row.
Status update_seller_history_row(database::Session& s, const SellerHistoryRow& row);

// Whether the table exists (the migration is applied).
Result<bool> seller_history_table_present(database::Session& s);

}  // namespace nd::models
