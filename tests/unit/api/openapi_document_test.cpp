// The embedded API description against the real route table: every route
// is described and nothing else is, with OpenAPI's "{seller}" written as
// the router's ":seller".

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "api/assets.hpp"
#include "handlers/handler.hpp"
#include "http/router.hpp"

namespace nd {
namespace {

namespace bj = boost::json;

// A path item may also hold keys that are not operations, such as "parameters" or "summary";
// looking up only these names skips them.
constexpr std::string_view kOperationKeys[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

std::string upper(std::string_view text) {
  std::string out(text);
  // toupper() is undefined for negative values, which a plain char can have, hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "/records/seller/:seller/" -> "/records/seller/{seller}/"
std::string openapi_path(std::string_view router_path) {
  std::string out;
  std::size_t pos = 0;
  while (pos < router_path.size()) {
    // Searching from pos + 1 steps over the segment's own slash; from pos it would find that slash
    // again and never advance. "/data/:seller/" splits into "/data", "/:seller" and "/", so a
    // trailing slash survives.
    std::size_t end = router_path.find('/', pos + 1);
    if (end == std::string_view::npos) end = router_path.size();
    std::string_view segment = router_path.substr(pos, end - pos);  // with its leading '/'
    if (segment.starts_with("/:")) {
      out += "/{" + std::string(segment.substr(2)) + "}";
    } else {
      out += segment;
    }
    pos = end;
  }
  return out;
}

// Invalid JSON throws, which fails the calling test. Callers keep the returned object in a
// variable, because resolve() hands out references into it.
bj::object document() { return bj::parse(api::openapi_document()).as_object(); }

std::set<std::string> route_table() {
  http::Router router;
  // The handler is default-constructed, as the routes are only listed here and no request is
  // served.
  handlers::setup_routes(router, std::make_shared<handlers::Handler>());
  std::set<std::string> routes;
  // Both sets use the form "GET /data/{seller}", so they can be compared directly.
  for (const auto& route : router.routes()) routes.insert(route.method + " " + openapi_path(route.path));
  return routes;
}

std::set<std::string> described_routes(const bj::object& doc) {
  std::set<std::string> routes;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (std::string_view key : kOperationKeys) {
      if (item.as_object().contains(key)) routes.insert(upper(key) + " " + std::string(path));
    }
  }
  return routes;
}

// Follows a "#/components/..." reference within the document.
const bj::object& resolve(const bj::object& doc, const bj::value& item) {
  const bj::object& object = item.as_object();
  // An object written in place is returned as it is. Only one reference is followed; a target that
  // is itself a reference is not resolved further.
  if (!object.contains("$ref")) return object;
  std::string_view ref = object.at("$ref").as_string();
  EXPECT_TRUE(ref.starts_with("#/components/")) << ref;
  // Component names hold no '/' or '~', so the pointer needs no unescaping.
  const bj::object* node = &doc;
  // Starts after "#/" and goes down one name at a time: "#/components/responses/Busy" visits
  // "components", "responses" and "Busy". A name that does not exist makes at() throw, which fails
  // the test.
  for (std::size_t pos = 2; pos < ref.size();) {
    // For the last name find() returns npos, and min() turns that into the end of the string; pos
    // then lands past the end and the loop stops.
    std::size_t end = std::min(ref.find('/', pos), ref.size());
    node = &node->at(ref.substr(pos, end - pos)).as_object();
    pos = end + 1;
  }
  return *node;
}

TEST(OpenApiPath, WritesRouterParametersInBraces) {
  EXPECT_EQ(openapi_path("/data/:seller"), "/data/{seller}");
  EXPECT_EQ(openapi_path("/vote-record-of-the-day/:id/"), "/vote-record-of-the-day/{id}/");
  EXPECT_EQ(openapi_path("/search/results/"), "/search/results/");
  // The root is a single segment made of the slash alone.
  EXPECT_EQ(openapi_path("/"), "/");
}

TEST(ApiDescription, DescribesExactlyTheRoutesOfTheRouteTable) {
  const auto doc = document();
  // Comparing whole sets catches both a route without a description and a description without a
  // route.
  EXPECT_EQ(described_routes(doc), route_table());
}

TEST(ApiDescription, IsOpenApi31WithAReplyForEveryOperation) {
  const auto doc = document();
  // The second dot keeps a version such as "3.10" out, while any patch number passes.
  EXPECT_EQ(std::string_view(doc.at("openapi").as_string()).substr(0, 4), "3.1.");
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (std::string_view key : kOperationKeys) {
      const auto* op = item.as_object().if_contains(key);
      if (!op) continue;
      const auto& responses = op->at("responses").as_object();
      bool success = false;
      for (const auto& [status, response] : responses) {
        // A prefix test accepts 200, 201 and the range form "2XX" alike.
        success = success || std::string_view(status).starts_with("2");
        EXPECT_TRUE(resolve(doc, response).contains("description")) << key << " " << path << " " << status;
      }
      EXPECT_TRUE(success) << key << " " << path << " has no success status";
    }
  }
}

// Every request waits for a worker (the route table has no route answered
// without one), so any route may be turned away with 503 and Retry-After;
// a client generator must see that reply on each.
TEST(ApiDescription, EveryOperationListsTheOverloadReplyWithRetryAfter) {
  const auto doc = document();
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (std::string_view key : kOperationKeys) {
      const auto* op = item.as_object().if_contains(key);
      if (!op) continue;
      const auto* overloaded = op->at("responses").as_object().if_contains("503");
      // Asserts because the pointer is dereferenced next, so the first operation without a 503
      // ends this test. The checks below only record a failure and go on.
      ASSERT_NE(overloaded, nullptr) << key << " " << path << " lists no 503";
      // The reply may be written in place or refer to a shared component; resolve() handles both.
      const auto* headers = resolve(doc, *overloaded).if_contains("headers");
      EXPECT_TRUE(headers && headers->as_object().contains("Retry-After")) << key << " " << path;
      const auto& content = resolve(doc, *overloaded).at("content").as_object();
      EXPECT_TRUE(content.contains("text/plain") || content.contains("application/json")) << key << " " << path;
    }
  }
}

// Each "{name}" in a path is declared as a path parameter of its operations,
// and no operation declares a path parameter its path lacks.
TEST(ApiDescription, DeclaresThePathParametersOfEachPath) {
  const auto doc = document();
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    std::set<std::string> in_path;
    std::string_view rest = path;
    // Each round takes one name and cuts the text behind its closing brace: "/a/{x}/b/{y}" yields
    // "x", then "y".
    for (auto open = rest.find('{'); open != std::string_view::npos; open = rest.find('{')) {
      auto close = rest.find('}', open);
      in_path.insert(std::string(rest.substr(open + 1, close - open - 1)));
      rest = rest.substr(close + 1);
    }
    for (std::string_view key : kOperationKeys) {
      const auto* op = item.as_object().if_contains(key);
      if (!op) continue;
      std::set<std::string> declared;
      // Only the operation's own list is read, so a parameter declared on the path item does not
      // count. Without a list the set stays empty, which matches a path without braces.
      if (const auto* parameters = op->as_object().if_contains("parameters")) {
        for (const auto& parameter : parameters->as_array()) {
          const auto& p = resolve(doc, parameter);
          if (p.at("in").as_string() != "path") continue;
          // OpenAPI demands "required": true for path parameters, and at() throws when the key is
          // absent.
          EXPECT_EQ(p.at("required"), true) << key << " " << path;
          declared.insert(std::string(p.at("name").as_string()));
        }
      }
      // Equality covers both directions: a name in the path that is not declared, and a declared
      // one that the path lacks.
      EXPECT_EQ(declared, in_path) << key << " " << path;
    }
  }
}

}  // namespace
}  // namespace nd
