#pragma once
// The data version kept by the database (db/migrations/006_data_version.sql):
// it moves with every write to the listing, record and seller tables,
// whoever writes. Read it in the same snapshot as the data it stands for: in
// one REPEATABLE READ transaction with the reads, or batched inside one.
// Only on a database that has the table.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "database/rows.hpp"
#include "database/session.hpp"
#include "database/statement.hpp"

namespace nd::models {

struct DataVersion {
  std::int64_t writes = 0;  // writing statements so far (grows on one server)
  std::int64_t mark = 0;    // tells apart snapshots that saw different writes
  bool operator==(const DataVersion&) const = default;
};

Result<DataVersion> data_version(database::Session& s);

// The same read in two halves, for Session::batch.
database::Statement data_version_statement();
Result<DataVersion> data_version_from(const Result<database::Rows>& rows);

// Statements sent in one batch between two reads of the version, on one
// connection: `version, statements..., version`. Outside a transaction each
// statement has its own snapshot, taken in that order, and a later snapshot
// sees every write an earlier one saw; `writes` grows with every committed
// write, so equal reads before and after mean that no write became visible
// in between and the statements' rows all belong to that version. Cheaper
// than a REPEATABLE READ transaction (no BEGIN and COMMIT round trips) and
// the same on a replica, where each batch goes to one server whole.
struct VersionedRows {
  std::vector<Result<database::Rows>> rows;  // the statements', in order
  // Set when both reads succeeded and agree.
  std::optional<DataVersion> version;
};
VersionedRows batch_at_one_version(database::Session& s, std::vector<Result<database::Statement>> statements);

// The same with the version read before the statements only: `version,
// statements...`. Their snapshots are later, so they see at least that
// version's writes: the version is no newer than any of their rows (enough
// to tag a reply with, never to keep a count under). Set when the read
// succeeded.
VersionedRows batch_after_version(database::Session& s, std::vector<Result<database::Statement>> statements);

}  // namespace nd::models
