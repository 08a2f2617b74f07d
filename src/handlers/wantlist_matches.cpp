// GET /wantlist/matches/: listings of wanted records, stored after the
// record was wanted, newest first, in pages of 20. `since` (a match id)
// keeps the matches after it: a poller passes the highest id it has seen
// and misses none, since ids are committed in order.

#include <algorithm>
#include <string>

#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/number_input.hpp"
#include "handlers/search_query.hpp"
#include "json/writer.hpp"
#include "models/json.hpp"
#include "models/wantlist_queries.hpp"

namespace nd::handlers {
void Handler::GetWantlistMatches(const http::Request& req, http::Response& res) const {
  std::int64_t since = 0;
  if (const std::string text = req.query("since"); !text.empty()) {
    auto id = parse_integer(text);
    if (!id || *id < 0) return reply_error(res, 400, "The since parameter must be a match id");
    since = *id;
  }
  const std::string page_text = req.query("page");
  const std::int64_t page = std::max<std::int64_t>(1, page_text.empty() ? 1 : parse_page_number(page_text));

  // A replica lags but replays commits in order: a later poll sees the rest.
  database::Session& s = read_only_session();
  auto count = models::count_matches_since(s, since);
  auto matches = count ? models::matches_since(s, since, kSearchPageSize, page_offset(page))
                       : std::unexpected(count.error());
  if (!matches) {
    res.record_error("wantlist matches: " + matches.error().message());
    return res.empty(500);
  }
  json::Writer w;
  w.begin_object();
  w.member("count", *count);
  w.member("next", next_page(page, *count));
  w.member("previous", previous_page(page));
  w.key("results").begin_array();
  for (const auto& m : *matches) models::write_json(w, m);
  w.end_array();
  w.end_object();
  reply_json(res, 200, w);
}

}  // namespace nd::handlers
