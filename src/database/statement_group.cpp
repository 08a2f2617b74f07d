/*
 * Sends the statements that were built as one batch and puts each build error back at its original
 * place.
 */
#include "database/statement_group.hpp"

#include <cstddef>
#include <utility>

namespace nd::database {

std::vector<Result<Rows>> batch_built(Session& s, std::vector<Result<Statement>> statements) {
  std::vector<Statement> built;
  built.reserve(statements.size());
  for (auto& st : statements) {
    if (st) built.push_back(std::move(*st));
  }
  std::vector<Result<Rows>> sent = s.batch(built);
  std::vector<Result<Rows>> results;
  results.reserve(statements.size());
  std::size_t next = 0;
  // Moving a statement out leaves its Result successful, so st still tells which places take the
  // next sent result.
  for (const auto& st : statements) {
    if (st) {
      results.push_back(std::move(sent[next++]));
    } else {
      results.push_back(std::unexpected(st.error()));
    }
  }
  return results;
}

}  // namespace nd::database
