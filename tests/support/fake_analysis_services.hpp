#pragma once
// Runs tests/fakes/analysis_services.py (a real HTTP server on 127.0.0.1
// standing in for the scraper and recommender services) for the lifetime of
// the object, and programs and inspects it through its control endpoints.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include "support/python_fake.hpp"

namespace nd::test {

class FakeAnalysisServices {
 public:
  // Starts the fake on a port of its own choosing; throws when it cannot.
  FakeAnalysisServices();
  ~FakeAnalysisServices();
  FakeAnalysisServices(const FakeAnalysisServices&) = delete;
  FakeAnalysisServices& operator=(const FakeAnalysisServices&) = delete;

  // http://127.0.0.1:<port>, no trailing slash.
  const std::string& url() const { return fake_.url(); }

  // The reply of an operation ("scrape", "predict", "train",
  // "thermodynamic"): a JSON body, or a raw one, after an optional delay.
  void reply_json(std::string_view op, int status, const boost::json::value& body, double delay_seconds = 0);
  void reply_raw(std::string_view op, int status, std::string_view body, std::string_view content_type);
  // Forgets replies and received requests.
  void reset();
  // The requests received, in arrival order: op, method, path, headers
  // (lower-case names) and body (raw text).
  std::vector<boost::json::object> requests();

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body = "") {
    return fake_.control(method, path, body);
  }

  PythonFake fake_;
};

}  // namespace nd::test
