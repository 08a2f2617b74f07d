/*
 * Finishes JSON replies and writes decoded values back out. The error and message replies each
 * build an object with one member and pass it to reply_json, which checks the writer before
 * sending, so a writer error is handled in one place. write_json_value only appends to the writer
 * it is given and leaves sending to its caller.
 */
#include "handlers/json_reply.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace nd::handlers {

void reply_json(http::Response& res, int status, json::Writer& w) {
  // Must come before take(), so that a document the writer marked as failed is never sent under
  // the requested status.
  if (w.error()) {
    res.record_error("json: " + *w.error());
    res.empty(500);
    return;
  }
  res.json(status, w.take());
}

void reply_error(http::Response& res, int status, std::string_view text) {
  json::Writer w;
  w.begin_object().member("error", text).end_object();
  reply_json(res, status, w);
}

void reply_message(http::Response& res, int status, std::string_view text) {
  json::Writer w;
  w.begin_object().member("message", text).end_object();
  reply_json(res, status, w);
}

void write_json_value(json::Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.null(); break;
    case boost::json::kind::bool_: w.boolean(v.get_bool()); break;
    case boost::json::kind::int64: w.integer(v.get_int64()); break;
    case boost::json::kind::uint64: w.uinteger(v.get_uint64()); break;
    case boost::json::kind::double_: w.number(v.get_double()); break;
    case boost::json::kind::string: w.string(v.get_string()); break;
    case boost::json::kind::array:
      w.begin_array();
      for (const auto& item : v.get_array()) write_json_value(w, item);
      w.end_array();
      break;
    case boost::json::kind::object: {
      // Pointers are sorted, so the values are not copied and the const object keeps its own
      // order. Members {"b":1,"a":2} come out as a, then b; nested objects are sorted likewise
      // through the recursion.
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& member : v.get_object()) members.push_back(&member);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      w.begin_object();
      for (const auto* member : members) {
        w.key(member->key());
        write_json_value(w, member->value());
      }
      w.end_object();
      break;
    }
  }
}

}  // namespace nd::handlers
