#pragma once
// Conditional and compressed replies, for every route at once.
//
// After the handler:
// - a GET answered 200 from stored data (Response::data_version) gets a weak
//   ETag of that version and of the request's form (method, target, and
//   whether the reply is gzip-coded); a reply whose handler set an ETag
//   itself keeps it ("-gzip" appended to a strong tag of coded bytes);
// - on a GET answered 200, an If-None-Match naming the tag (or "*") turns
//   the reply into a 304
//   without a body, ETag and Vary kept;
// - a JSON or CSV reply gets "Vary: Accept-Encoding", and when the client
//   accepts gzip it is coded: a whole body of at least kCompressAtLeast
//   bytes at once, a streamed body as a stream. A coded stream of stored
//   data is kept (a few, bounded) and sent again while its tag holds.
// Requests without Accept-Encoding or If-None-Match get the same bytes and
// headers as without this middleware, ETag and Vary aside.

#include <cstddef>

#include "http/router.hpp"

namespace nd::middleware {

// Below this a coded reply saves too little to be worth the client's
// trouble; such replies stay plain.
inline constexpr std::size_t kCompressAtLeast = 1024;

struct ReplyEncodingLimits {
  std::size_t kept_replies = 4;              // coded streams kept
  std::size_t kept_reply_bytes = 8u << 20;  // the largest one kept
};

http::Middleware reply_encoding(ReplyEncodingLimits limits = {});

}  // namespace nd::middleware
