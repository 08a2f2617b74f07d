#pragma once
// Independent statements built one by one (a build may fail: a bad
// argument) and sent together through Session::batch.
//
//   auto rows = database::batch_built(db, {count_query.count_statement(), page_query.find_statement()});
//   auto total = count_query.count_from(rows[0]);

#include <vector>

#include "core/error.hpp"
#include "database/rows.hpp"
#include "database/session.hpp"
#include "database/statement.hpp"

namespace nd::database {

// The results in the order given: the statements that were built go out in
// one round trip; one that failed to build is not sent and gets its error
// in its place.
std::vector<Result<Rows>> batch_built(Session& s, std::vector<Result<Statement>> statements);

}  // namespace nd::database
