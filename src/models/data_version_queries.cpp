/*
 * Reads the data version as one row of two sums and brackets batches of other statements with it.
 * The read is split into a statement and a decoder, which the single read and both batch forms
 * share. The batch forms add the version statement to the caller's list, run the list as one
 * batch, then move out the caller's rows without the version rows, so result i still answers
 * statement i.
 */
#include "models/data_version_queries.hpp"

#include <string>
#include <utility>

#include "database/statement_group.hpp"

namespace nd::models {
namespace {

// Without GROUP BY the aggregates give one row even over an empty table, where coalesce turns
// their nulls into 0 and 0.
constexpr database::Sql kDataVersion{
    "SELECT coalesce(sum(writes), 0)::bigint, coalesce(bit_xor(mark), 0)::bigint FROM data_version",
    database::Sql::Name{"data_version"}};

}  // namespace

Result<DataVersion> data_version(database::Session& s) { return data_version_from(s.run(data_version_statement())); }

database::Statement data_version_statement() {
  return {std::string(kDataVersion.text), {}, true, std::string(kDataVersion.name.view())};
}

Result<DataVersion> data_version_from(const Result<database::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  auto writes = rows->get<std::int64_t>(0, 0);
  auto mark = rows->get<std::int64_t>(0, 1);
  if (!writes || !mark) return fail("unexpected reply from data_version");
  return DataVersion{*writes, *mark};
}

VersionedRows batch_at_one_version(database::Session& s, std::vector<Result<database::Statement>> statements) {
  statements.insert(statements.begin(), data_version_statement());
  statements.push_back(data_version_statement());
  std::vector<Result<database::Rows>> rows = database::batch_built(s, std::move(statements));
  auto before = data_version_from(rows.front());
  auto after = data_version_from(rows.back());
  VersionedRows out;
  // A failed or differing read, say 41 writes before and 42 after, leaves the version unset but
  // still hands the rows back.
  if (before && after && *before == *after) out.version = *before;
  // For three statements the batch has five results, and those at 1 to 3 are moved out.
  out.rows.assign(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end() - 1));
  return out;
}

VersionedRows batch_after_version(database::Session& s, std::vector<Result<database::Statement>> statements) {
  statements.insert(statements.begin(), data_version_statement());
  std::vector<Result<database::Rows>> rows = database::batch_built(s, std::move(statements));
  VersionedRows out;
  if (auto before = data_version_from(rows.front())) out.version = *before;
  out.rows.assign(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
  return out;
}

}  // namespace nd::models
