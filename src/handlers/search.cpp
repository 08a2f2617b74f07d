// GET /search/results/: one page of listings matching the browser's filters.

#include <cstdint>

#include "handlers/data_version_tag.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/search_query.hpp"
#include "handlers/text_input.hpp"
#include "json/writer.hpp"
#include "models/json.hpp"
#include "services/search_results.hpp"

namespace nd::handlers {

void Handler::SearchListings(const http::Request& req, http::Response& res) const {
  const SearchParams& params = search_params(req);
  if (auto name = overlong_text_filter(params.filters)) return reply_error(res, 400, term_too_long_message(*name));

  // Browsing never reports a database failure: a failed count shows an
  // empty result (count 0, results null), a failed page only results null.
  auto found = services::read_search_results(read_only_session(), schema, search_counts.get(), params.filters,
                                             kSearchPageSize, page_offset(params.page));
  const std::int64_t total = found.count.value_or(0);
  if (found.listings) tag_reply(res, found.reply_version);

  json::Writer w;
  w.begin_object();
  w.member("count", total);
  w.member("next", next_page(params.page, total));
  w.member("previous", previous_page(params.page));
  w.key("results");
  if (found.listings) {
    models::write_json(w, *found.listings);
  } else {
    w.null();
  }
  w.end_object();
  reply_json(res, 200, w);
}

}  // namespace nd::handlers
