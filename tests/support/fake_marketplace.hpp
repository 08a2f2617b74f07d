#pragma once
// Runs tests/fakes/marketplace.py (a real HTTP server on 127.0.0.1 that
// checks every request's OAuth signature with oauthlib) for the lifetime of
// the object, and programs and inspects it through its control endpoints.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include "support/python_fake.hpp"

namespace nd::test {

class FakeMarketplace {
 public:
  // Starts the fake on a port of its own choosing; throws when it cannot.
  FakeMarketplace();
  ~FakeMarketplace();
  FakeMarketplace(const FakeMarketplace&) = delete;
  FakeMarketplace& operator=(const FakeMarketplace&) = delete;

  // http://127.0.0.1:<port>, no trailing slash.
  const std::string& url() const { return fake_.url(); }

  // Replaces the configuration (keys as in the fake's DEFAULTS).
  void configure(const boost::json::object& config);
  // Forgets received requests, nonces, released pages and counters.
  void reset();
  // The requests received so far, in arrival order.
  boost::json::array requests();
  // {"in_flight": n, "max_in_flight": m} over inventory page requests.
  boost::json::object stats();
  // Lets held page requests of the seller answer.
  void release(const std::string& seller, const std::vector<int>& pages);

  // Polls until pred holds (true) or a generous deadline passes (false).
  bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60));

  // The received requests of one route ("count", "page", "request_token",
  // "access_token", "unknown").
  std::vector<boost::json::object> requests_of(std::string_view route);

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body = "") {
    return fake_.control(method, path, body);
  }

  PythonFake fake_;
};

// A member of a logged request as text: strings as they are, anything else
// in its JSON form ("true", "null", "3").
std::string text(const boost::json::object& obj, std::string_view key);

// A python3 that can import oauthlib: $ND_PYTHON3, /usr/bin/python3 or
// python3 on the PATH, in that order; empty when none can.
std::string python_with_oauthlib();

}  // namespace nd::test
