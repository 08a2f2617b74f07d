#pragma once
// The status line and header fields of a reply as they go on the wire.
// Internal to the server; Beast types stay inside src/http.

#include <string>

#include <boost/beast/http/fields.hpp>

#include "http/headers.hpp"

namespace nd::http {

// Now, in the form of the Date header.
std::string http_date();

// Copies a handler's headers into a reply, leaving out the framing headers
// (the server's) and any that would break the framing; adds Date unless the
// handler set one.
void copy_headers(const Headers& from, boost::beast::http::fields& to);

// The status to send: a handler's status outside 100..999 becomes 500.
unsigned wire_status(int status);

// 1xx, 204 and 304 replies carry no body.
bool bodyless_status(unsigned status);

}  // namespace nd::http
