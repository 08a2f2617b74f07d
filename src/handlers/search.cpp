// GET /search/results/: one page of listings matching the browser's filters.

#include <optional>
#include <vector>

#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/search_query.hpp"
#include "json/writer.hpp"
#include "models/json.hpp"

namespace nd::handlers {

void Handler::SearchListings(const http::Request& req, http::Response& res) const {
  const SearchParams params = parse_search_params(req);
  auto query = models::search_listings(*db, params.filters);

  // Browsing never reports a database failure: a failed count shows an
  // empty result (count 0, results null), a failed page only results null.
  auto count = query.count();
  std::optional<std::vector<models::Listing>> listings;
  if (count) {
    auto page = query.limit(kSearchPageSize).offset(page_offset(params.page)).find();
    if (page) listings = std::move(*page);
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
