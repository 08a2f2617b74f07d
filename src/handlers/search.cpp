// GET /search/results/: one page of listings matching the browser's filters.

#include <optional>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/search_query.hpp"
#include "handlers/text_input.hpp"
#include "json/writer.hpp"
#include "models/json.hpp"
#include "models/row_count_queries.hpp"

namespace nd::handlers {
namespace {

// A search that matches every listing is counted by the kept count when the
// database has one, instead of counting the table.
Result<database::Statement> count_statement(const models::SchemaFeatures& schema, const models::ListingFilters& filters,
                                            const database::Query<models::Listing>& query) {
  if (schema.row_counts && models::searches_every_listing(filters)) return models::kept_listing_count_statement();
  return query.count_statement();
}

}  // namespace

void Handler::SearchListings(const http::Request& req, http::Response& res) const {
  const SearchParams& params = search_params(req);
  if (auto name = overlong_text_filter(params.filters)) return reply_error(res, 400, term_too_long_message(*name));
  database::Session& reads = read_only_session();
  auto query = models::search_listings(reads, params.filters);

  // The count first: it picks the page's plan (models::SearchPage).
  // Browsing never reports a database failure: a failed count shows an
  // empty result (count 0, results null), a failed page only results null.
  auto counting = count_statement(schema, params.filters, query);
  auto count = counting ? database::count_from(reads.run(*counting)) : std::unexpected(counting.error());
  std::optional<std::vector<models::Listing>> listings;
  if (count) {
    models::SearchPage page(reads, params.filters, kSearchPageSize, page_offset(params.page));
    if (auto statement = page.statement(*count); !statement) {
      listings.emplace();
    } else if (*statement) {
      auto found = page.from(reads.run(**statement));
      if (found) listings = std::move(*found);
    }
  }
  const std::int64_t total = count.value_or(0);

  json::Writer w;
  w.begin_object();
  w.member("count", total);
  w.member("next", next_page(params.page, total));
  w.member("previous", previous_page(params.page));
  w.key("results");
  if (listings) {
    models::write_json(w, *listings);
  } else {
    w.null();
  }
  w.end_object();
  reply_json(res, 200, w);
}

}  // namespace nd::handlers
