/*
 * Picks a Python interpreter that can import oauthlib, starts the fake with it, and then turns
 * method calls into control requests with JSON bodies or answers. requests_of filters a freshly
 * fetched log, and wait_until lets a test poll such state until it settles.
 */
#include "support/fake_marketplace.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace nd::test {

std::string text(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  // The marker keeps a missing key apart from a JSON null, which comes out as "null".
  if (v == nullptr) return "<absent>";
  if (v->is_string()) return std::string(v->get_string());
  return boost::json::serialize(*v);
}

std::string python_with_oauthlib() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("ND_PYTHON3"); env && *env) candidates.emplace_back(env);
  candidates.emplace_back("/usr/bin/python3");
  candidates.emplace_back("python3");
  for (const auto& py : candidates) {
    // The shell exits with 0 only when the import works, so a missing interpreter and a missing
    // module both move on to the next candidate. The quotes keep a path with spaces in one piece.
    std::string probe = "'" + py + "' -c 'import oauthlib' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return py;
  }
  return "";
}

namespace {

// Runs while fake_ is being initialised, so without a fitting interpreter the constructor throws
// before the fake is spawned.
std::string require_python_with_oauthlib() {
  std::string python = python_with_oauthlib();
  if (python.empty()) throw std::runtime_error("no python3 with oauthlib (install python3-oauthlib)");
  return python;
}

}  // namespace

FakeMarketplace::FakeMarketplace() : fake_("fake marketplace", "marketplace.py", require_python_with_oauthlib()) {}

FakeMarketplace::~FakeMarketplace() = default;

void FakeMarketplace::configure(const boost::json::object& config) {
  control("PUT", "/_control/config", boost::json::serialize(config));
}

void FakeMarketplace::reset() { control("POST", "/_control/reset"); }

boost::json::array FakeMarketplace::requests() {
  return boost::json::parse(control("GET", "/_control/requests")).as_array();
}

boost::json::object FakeMarketplace::stats() {
  return boost::json::parse(control("GET", "/_control/stats")).as_object();
}

void FakeMarketplace::release(const std::string& seller, const std::vector<int>& pages) {
  boost::json::object body;
  body["seller"] = seller;
  boost::json::array list;
  for (int p : pages) list.push_back(p);
  body["pages"] = std::move(list);
  control("POST", "/_control/release", boost::json::serialize(body));
}

bool FakeMarketplace::wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, for a condition that came true during the final sleep; a limit of zero still
  // tests pred once.
  return pred();
}

std::vector<boost::json::object> FakeMarketplace::requests_of(std::string_view route) {
  std::vector<boost::json::object> out;
  for (const auto& r : requests()) {
    const auto& obj = r.as_object();
    if (obj.at("route").as_string() == route) out.push_back(obj);
  }
  return out;
}

}  // namespace nd::test
