#pragma once
// Checks of a request head that the parser lets through but that leave the
// request unusable or its end unknown, and what of a parsed request is kept.
// Internal to the server.

#include <cstddef>
#include <optional>

#include <boost/beast/http/message.hpp>

namespace nd::http {

// Nothing when the head is acceptable, else the status to refuse it with
// (the connection is then closed, since what follows cannot be framed, or
// could be framed one way here and another by a proxy in front):
// - 400 for a Transfer-Encoding whose codings do not end in "chunked" (the
//   body would run to the end of the connection, which a request cannot
//   do), that names chunked more than once, that comes with a
//   Content-Length, or that the parser does not frame as chunked
//   (`parser_chunked`);
// - 501 for a transfer coding other than chunked: bodies are not decoded;
// - 400 for an HTTP/1.1 request without exactly one Host field.
std::optional<unsigned> refuse_head(const boost::beast::http::request_header<>& head, bool parser_chunked);

// An HTTP/1.0 request with a Transfer-Encoding is served, but its framing
// is not to be trusted for a next request: the connection closes after it.
bool closes_after(const boost::beast::http::request_header<>& head);

// The parser adds a chunked body's trailer fields to the head's. Drops
// every field after the first `head_fields` (the head's own), so that no
// trailer field is ever read as a header field.
void drop_trailer_fields(boost::beast::http::request_header<>& message, std::size_t head_fields);

}  // namespace nd::http
