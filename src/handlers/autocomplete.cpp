// GET /autocomplete/genre/, /autocomplete/styles/, /autocomplete/condition/:
// at most ten stored values containing the typed term, in any letter case.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/unicode.hpp"
#include "database/database.hpp"
#include "handlers/data_version_tag.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/text_input.hpp"
#include "json/writer.hpp"
#include "models/listing_queries.hpp"
#include "models/models.hpp"
#include "models/record_queries.hpp"

namespace nd::handlers {
namespace {

constexpr std::size_t kMaxSuggestions = 10;
// Records read per request; values only on later rows are not offered.
constexpr std::int64_t kRecordsScanned = 100;

// The term as matched: lower-cased the same way in every locale, untrimmed.
// None (after a 400 reply) when it is too long to look up.
std::optional<std::string> typed_term(const http::Request& req, http::Response& res) {
  std::string term = req.query("term");
  if (term_too_long(term)) {
    reply_error(res, 400, term_too_long_message("term"));
    return std::nullopt;
  }
  return unicode::simple_lower(term);
}

std::string contains_pattern(const std::string& term) { return "%" + term + "%"; }

// Distinct values (compared exactly, so letter case matters) whose lower
// case contains the term, in first-seen order, at most kMaxSuggestions.
class Suggestions {
 public:
  explicit Suggestions(std::string term) : term_(std::move(term)) {}

  void offer(const models::StringSlice& values) {
    if (!values) return;
    for (const std::string& v : *values) {
      if (full()) return;
      if (unicode::simple_lower(v).find(term_) == std::string::npos) continue;
      if (seen_.insert(v).second) list_.push_back(v);
    }
  }
  bool full() const { return list_.size() >= kMaxSuggestions; }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::string term_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> list_;
};

// A JSON list of the values; null when there is no list at all.
void reply_list(http::Response& res, const std::optional<std::vector<std::string>>& values) {
  json::Writer w;
  w.value(values);
  reply_json(res, 200, w);
}

const std::vector<std::string> kNoValues;

// The genre and styles routes: the record query preselects by the JSON text
// of the arrays (which also matches punctuation), the walk keeps only
// elements that really contain the term. Null when none does.
void suggest_from_records(http::Response& res, const std::string& term,
                          const Result<std::vector<models::Record>>& records, bool with_genres) {
  Suggestions found(term);
  if (records) {
    for (const models::Record& r : *records) {
      if (with_genres) found.offer(r.Genres);
      found.offer(r.Styles);
      if (found.full()) break;
    }
  }
  if (found.list().empty()) return reply_list(res, std::nullopt);
  reply_list(res, found.list());
}

}  // namespace

void Handler::GetGenreAutocomplete(const http::Request& req, http::Response& res) const {
  const std::optional<std::string> typed = typed_term(req, res);
  if (!typed) return;
  const std::string& term = *typed;
  if (term.empty()) return reply_list(res, kNoValues);
  const auto version = data_version_before_reads(*this);
  auto records = models::records_matching_genre_or_style(read_only_session(), contains_pattern(term), kRecordsScanned);
  if (records) tag_reply(res, version);
  suggest_from_records(res, term, records, true);
}

void Handler::GetStylesAutocomplete(const http::Request& req, http::Response& res) const {
  const std::optional<std::string> typed = typed_term(req, res);
  if (!typed) return;
  const std::string& term = *typed;
  if (term.empty()) return reply_list(res, kNoValues);
  const auto version = data_version_before_reads(*this);
  auto records = models::records_matching_style(read_only_session(), contains_pattern(term), kRecordsScanned);
  if (records) tag_reply(res, version);
  suggest_from_records(res, term, records, false);
}

void Handler::GetConditionAutocomplete(const http::Request& req, http::Response& res) const {
  const std::optional<std::string> typed = typed_term(req, res);
  if (!typed) return;
  const std::string& term = *typed;
  if (term.empty()) return reply_list(res, kNoValues);
  // A failed query answers null.
  const auto version = data_version_before_reads(*this);
  auto values =
      models::conditions_matching(read_only_session(), contains_pattern(term), static_cast<std::int64_t>(kMaxSuggestions));
  if (!values) return reply_list(res, std::nullopt);
  tag_reply(res, version);
  reply_list(res, *values);
}

}  // namespace nd::handlers
