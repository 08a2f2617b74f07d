/*
 * Reads the data version from the primary and puts its text form on a reply. A missing or
 * unreadable version travels as an empty optional down to tag_reply, which then leaves the reply
 * untagged instead of failing the request.
 */
#include "handlers/data_version_tag.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "database/database.hpp"
#include "handlers/handler.hpp"

namespace nd::handlers {

std::optional<models::DataVersion> primary_data_version(const Handler& handler) {
  if (!handler.schema.data_version) return std::nullopt;
  auto version = models::data_version(*handler.db);
  if (!version) return std::nullopt;
  return *version;
}

std::optional<models::DataVersion> data_version_before_reads(const Handler& handler) {
  if (handler.replicas) return std::nullopt;
  return primary_data_version(handler);
}

std::string data_version_text(const models::DataVersion& version) {
  // Zero-padded to 16 hex digits: writes 12 and mark 255 give "12-00000000000000ff".
  return fmt::format("{}-{:016x}", version.writes, static_cast<std::uint64_t>(version.mark));
}

void tag_reply(http::Response& res, const std::optional<models::DataVersion>& version) {
  if (version) res.set_data_version(data_version_text(*version));
}

}  // namespace nd::handlers
