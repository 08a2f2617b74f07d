#pragma once
// Writing JSON replies from the analysis endpoints.

#include <string_view>

#include <boost/json/value.hpp>

#include "http/response.hpp"
#include "json/writer.hpp"

namespace nd::handlers {

// Sends what the writer holds with the status. A value that JSON cannot
// carry (a NaN or an infinity read from the database) cannot be sent: the
// reply is then a 500 without a body and the reason goes to the request log.
void reply_json(http::Response& res, int status, json::Writer& w);
// {"error": text}
void reply_error(http::Response& res, int status, std::string_view text);
// {"message": text}
void reply_message(http::Response& res, int status, std::string_view text);

// Writes a decoded JSON value back out: object keys in byte order (as for
// any string-keyed map we send), numbers in our shortest form.
void write_json_value(json::Writer& w, const boost::json::value& v);

}  // namespace nd::handlers
