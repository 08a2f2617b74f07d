#pragma once
// Checks of a request head that the parser lets through but that leave the
// request unusable or its end unknown. Internal to the server.

#include <optional>

#include <boost/beast/http/message.hpp>

namespace nd::http {

// Nothing when the head is acceptable, else the status to refuse it with
// (the connection is then closed, since what follows cannot be framed):
// - 400 for a Transfer-Encoding whose codings do not end in "chunked": the
//   body would run to the end of the connection, which a request cannot do;
// - 400 for an HTTP/1.1 request without exactly one Host field.
std::optional<unsigned> refuse_head(const boost::beast::http::request_header<>& head);

}  // namespace nd::http
