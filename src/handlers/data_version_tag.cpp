#include "handlers/data_version_tag.hpp"

#include <fmt/format.h>

#include "database/database.hpp"
#include "database/statement_group.hpp"
#include "handlers/handler.hpp"
#include "models/data_version_queries.hpp"

namespace nd::handlers {
namespace {

std::optional<std::string> version_text(const Result<models::DataVersion>& version) {
  if (!version) return std::nullopt;
  return fmt::format("{}-{:016x}", version->writes, static_cast<std::uint64_t>(version->mark));
}

}  // namespace

VersionedRows batch_with_data_version(const models::SchemaFeatures& schema, database::Session& s,
                                      std::vector<Result<database::Statement>> statements) {
  if (!schema.data_version) return {database::batch_built(s, std::move(statements)), std::nullopt};
  statements.insert(statements.begin(), models::data_version_statement());
  auto rows = database::batch_built(s, std::move(statements));
  auto version = version_text(models::data_version_from(rows.front()));
  rows.erase(rows.begin());
  return {std::move(rows), std::move(version)};
}

std::optional<std::string> data_version_before_reads(const Handler& handler) {
  if (!handler.schema.data_version || handler.replicas) return std::nullopt;
  return version_text(models::data_version(*handler.db));
}

void tag_reply(http::Response& res, const std::optional<std::string>& version) {
  if (version) res.set_data_version(*version);
}

}  // namespace nd::handlers
