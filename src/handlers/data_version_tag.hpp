#pragma once
// The data version a reply was built from, for its ETag (the reply-encoding
// middleware turns it into the tag and answers If-None-Match).
//
// The version is read BEFORE the data (or both before and after), never
// only after: a write landing between the reads leaves the tag older than
// the data, so the next request with that tag merely misses and gets the
// newer reply; a tag can never name newer data than its reply holds. Both
// reads must reach the same server: in one batch (one connection,
// models::batch_after_version), or on the primary's pool. A database
// without the version (006_data_version) gives no tag.

#include <optional>
#include <string>

#include "http/response.hpp"
#include "models/data_version_queries.hpp"

namespace nd::handlers {

struct Handler;

// The primary's version now; none without the migration or when it cannot
// be read.
std::optional<models::DataVersion> primary_data_version(const Handler& handler);

// The version as the next reads of read_only_session() will see it or a
// newer one: read on the primary, so only without replicas (a replica
// could lag behind the primary's version); none otherwise.
std::optional<models::DataVersion> data_version_before_reads(const Handler& handler);

// The version as a reply carries it (Response::data_version).
std::string data_version_text(const models::DataVersion& version);

// Marks the reply as built from the data at `version` (nothing when none).
// Only for a reply whose reads all succeeded.
void tag_reply(http::Response& res, const std::optional<models::DataVersion>& version);

}  // namespace nd::handlers
