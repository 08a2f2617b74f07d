// GET /wantlist/matches/stream/: new matches as Server-Sent Events, live.
// Each event carries the match id as its `id:` and the match as on the
// matches page as its `data:`. A browser that reconnects sends the last id
// it saw as Last-Event-ID and gets every match after it, then the live
// ones; a new stream starts after the newest match (or after `since`).
// The handler takes a seat and returns: the instance's stream feeds the
// connection without holding a worker.

#include <initializer_list>
#include <optional>
#include <string>

#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/number_input.hpp"
#include "models/wantlist_queries.hpp"
#include "services/match_stream.hpp"

namespace nd::handlers {
namespace {

// The first non-negative whole number of the texts that are not empty:
// nullopt when none is given, -1 when the first given is not one.
std::optional<std::int64_t> start_after(std::initializer_list<std::string> texts) {
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    auto id = parse_integer(text);
    return id && *id >= 0 ? *id : -1;
  }
  return std::nullopt;
}

}  // namespace

void Handler::StreamWantlistMatches(const http::Request& req, http::Response& res) const {
  auto after = start_after({req.header("Last-Event-ID"), req.query("since")});
  if (after && *after < 0) return reply_error(res, 400, "Last-Event-ID and since must be a match id");
  auto seat = match_stream->reserve();
  if (!seat) {
    // As the server's own overload reply: the client comes back later.
    res.headers().set("Retry-After", "5");
    return res.text(503, "503 Service Unavailable");
  }
  if (!after) {
    auto latest = models::latest_match_id(*db);
    if (!latest) {
      res.record_error("wantlist match stream: " + latest.error().message());
      return res.empty(500);
    }
    after = *latest;
  }
  res.headers().set("Content-Type", "text/event-stream; charset=utf-8");
  res.headers().set("Cache-Control", "no-cache");
  // Proxies that buffer replies would hold the events back.
  res.headers().set("X-Accel-Buffering", "no");
  res.subscribe(200, [stream = match_stream, seat = std::move(seat), from = *after](
                         std::shared_ptr<http::EventSink> sink) mutable {
    services::MatchStream::Sink events{[sink](std::string piece) { return sink->send(std::move(piece)); },
                                       [sink] { sink->end(); }, [sink] { return sink->open(); }};
    // The browser waits this long before reconnecting after a drop.
    sink->send("retry: 2000\n\n");
    stream->join(std::move(seat), std::move(events), from);
  });
}

}  // namespace nd::handlers
