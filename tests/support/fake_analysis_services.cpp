/*
 * Each method is one HTTP call to the Python process that fake_ keeps running. Programming an
 * operation sends a JSON description of the wanted reply, and reading the log parses the JSON sent
 * back.
 */
#include "support/fake_analysis_services.hpp"

#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace nd::test {

// Needs only the standard library, so any python3 will do.
FakeAnalysisServices::FakeAnalysisServices() : fake_("fake analysis services", "analysis_services.py", "python3") {}

FakeAnalysisServices::~FakeAnalysisServices() = default;

void FakeAnalysisServices::reply_json(std::string_view op, int status, const boost::json::value& body,
                                     double delay_seconds) {
  boost::json::object reply{{"status", status}, {"json", body}, {"delay", delay_seconds}};
  control("PUT", "/_control/reply/" + std::string(op), boost::json::serialize(reply));
}

// The body travels as a JSON string under "body", not as a value under "json" as in reply_json, so
// text that is not valid JSON can be programmed too.
void FakeAnalysisServices::reply_raw(std::string_view op, int status, std::string_view body, std::string_view content_type) {
  boost::json::object reply{{"status", status}, {"body", body}, {"content_type", content_type}};
  control("PUT", "/_control/reply/" + std::string(op), boost::json::serialize(reply));
}

void FakeAnalysisServices::reset() { control("POST", "/_control/reset"); }

std::vector<boost::json::object> FakeAnalysisServices::requests() {
  boost::json::value log = boost::json::parse(control("GET", "/_control/requests"));
  std::vector<boost::json::object> out;
  for (const auto& r : log.as_array()) out.push_back(r.as_object());
  return out;
}

}  // namespace nd::test
