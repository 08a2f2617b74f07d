#pragma once
// The data version a reply was built from, for its ETag (the reply-encoding
// middleware turns it into the tag and answers If-None-Match).
//
// The version is read BEFORE the data, never after: a write landing
// between the two reads leaves the tag older than the data, so the next
// request with that tag merely misses and gets the newer reply; a tag can
// never name newer data than the reply holds. Both reads must reach the
// same server: in one batch (one connection), or on the primary's pool.
// A database without the version (006_data_version) gives no tag.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "database/rows.hpp"
#include "database/session.hpp"
#include "database/statement.hpp"
#include "http/response.hpp"
#include "models/schema_queries.hpp"

namespace nd::handlers {

struct Handler;

// The results of a batch sent behind a read of the data version.
struct VersionedRows {
  std::vector<Result<database::Rows>> rows;  // in the order given
  std::optional<std::string> version;        // none without the version or when its read failed
};

// The statements in one round trip, the version read first.
VersionedRows batch_with_data_version(const models::SchemaFeatures& schema, database::Session& s,
                                      std::vector<Result<database::Statement>> statements);

// The version as the next reads of read_only_session() will see it or a
// newer one: read on the primary, so only without replicas (a replica
// could lag behind the primary's version); none otherwise.
std::optional<std::string> data_version_before_reads(const Handler& handler);

// Marks the reply as built from the data at `version` (nothing when none).
// Only for a reply whose reads all succeeded.
void tag_reply(http::Response& res, const std::optional<std::string>& version);

}  // namespace nd::handlers
