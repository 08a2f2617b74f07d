// POST /add-to-wantlist/: confirms a record ID sent as a form field. The ID
// is neither checked nor stored.

#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"

namespace nd::handlers {

void Handler::AddToWantlist(const http::Request& req, http::Response& res) const {
  // Only the form body counts, never the query string.
  if (req.form("record_id").empty()) return reply_error(res, 400, "No record ID provided");
  reply_message(res, 200, "Added to wantlist!");
}

}  // namespace nd::handlers
