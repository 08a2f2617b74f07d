#pragma once
// Fixture for the listing-browser routes: a fresh database per suite, rows
// made with a few calls, requests served through the real route table.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "handlers/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "models/models.hpp"
#include "support/sample_rows.hpp"

namespace nd::handlers::test {

// The defaults make record({}) a valid row, so a test names only the fields it is about.
// Designated initializers must follow the order of declaration here.
struct RecordRow {
  std::string artist = "Artist";
  std::string title = "Title";
  std::string label = "Label";
  std::vector<std::string> genres = {};
  std::vector<std::string> styles = {};
  std::optional<std::int64_t> year = {};
  std::string format = "LP";
};

// Set both ids: stored rows count from 1, so the default 0 refers to no seller or record.
struct ListingRow {
  std::uint64_t seller_id = 0;
  std::uint64_t record_id = 0;
  double price = 10;
  std::string condition = "Mint (M)";
  double score = 0;
  bool kept = false;
  bool evaluated = false;
};

class BrowseTest : public nd::test::SampleRowsTest {
 protected:
  void SetUp() override {
    SampleRowsTest::SetUp();
    // Built as at start-up, with the outside services closed.
    auto cfg = std::make_shared<config::Config>(config::defaults());
    cfg->External.ScraperServiceURL = cfg->External.RecommenderServiceURL = "http://127.0.0.1:9";
    handler_ = New(test_database().handle(), cfg);
    // The plain statements: these suites count by scanning, even past rows
    // written with the triggers off. database_features_test covers the rest.
    handler_->schema = {};
    router_ = std::make_unique<http::Router>();
    router_->set_access_log([](std::string_view) {});
    setup_routes(*router_, handler_);
  }

  // The handler's statements give up waiting for a lock after `wait`, so a
  // test can hold one past it.
  void give_up_on_locks_after(std::chrono::milliseconds wait) {
    database::PoolLimits limits;
    limits.connection.lock_timeout = wait;
    handler_->db = test_database().open_with(limits);
    ASSERT_TRUE(handler_->db);
  }

  std::uint64_t seller(const std::string& name, const std::string& currency = "EUR") {
    return stored_seller(name, currency).ID;
  }

  std::uint64_t record(const RecordRow& row) {
    models::Record r;
    // The counter gives each record its own id, "1", "2" and so on, because the column is unique;
    // tests can then store many records that are otherwise alike.
    r.DiscogsID = std::to_string(++discogs_ids_);
    r.Artist = row.artist;
    r.Title = row.title;
    r.Label = row.label;
    r.Format = row.format;
    // An empty vector still gives the field a value, so the row holds an empty list and not a
    // missing one.
    r.Genres = row.genres;
    r.Styles = row.styles;
    r.Year = row.year;
    return stored(std::move(r)).ID;
  }

  std::uint64_t listing(const ListingRow& row) {
    models::Listing l;
    l.SellerID = row.seller_id;
    l.RecordID = row.record_id;
    l.RecordPrice = row.price;
    l.MediaCondition = row.condition;
    l.Score = row.score;
    l.Kept = row.kept;
    l.Evaluated = row.evaluated;
    return stored(std::move(l)).ID;
  }

  // Runs SQL with the foreign-key checks off, for rows whose related row is
  // missing.
  void exec_unchecked(const std::string& sql) {
    // The replica role stops the triggers that enforce foreign keys, and the database user must be
    // allowed to set it. SET LOCAL ends with the transaction, so the checks are back after COMMIT.
    test_database().exec("BEGIN; SET LOCAL session_replication_role = replica; " + sql + "; COMMIT;");
  }

  // Serves one request through the route table; a streamed body is
  // collected whole.
  struct Reply {
    int status = 0;
    std::string body;
    http::Headers headers;
    boost::json::value json() const {
      auto v = nd::json::parse(body);
      EXPECT_TRUE(v) << body;
      // A body that does not parse marks the test as failed and yields null, so the test can run
      // on.
      return v ? *v : boost::json::value();
    }
  };
  Reply serve(std::string method, const std::string& target, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Headers h;
    for (const auto& [name, value] : headers) h.add(name, value);
    auto req = http::Request::make(std::move(method), target, "HTTP/1.1", h, std::move(body), "127.0.0.1");
    EXPECT_TRUE(req) << target;
    if (!req) return {};
    // As the server does: the route's cost rule first, then the chain.
    last_admission_ = router_->admission(*req);
    http::Response res;
    router_->serve(*req, res);
    return {res.status(), http::collect_body(res), res.headers()};
  }
  Reply get(const std::string& target) { return serve("GET", target); }

  std::shared_ptr<Handler> handler_;
  std::unique_ptr<http::Router> router_;
  // What the route table said about the last request served.
  http::Admission last_admission_;
  int discogs_ids_ = 0;
};

// Field values of a JSON list of objects, in order.
inline std::vector<std::string> strings_of(const boost::json::value& list, std::string_view key) {
  std::vector<std::string> out;
  // Anything but a list gives an empty result, so the caller's comparison fails with a readable
  // difference. A list item without the key throws instead.
  if (!list.is_array()) return out;
  for (const auto& item : list.as_array()) out.emplace_back(item.as_object().at(key).as_string());
  return out;
}
inline std::vector<std::int64_t> ids_of(const boost::json::value& list, std::string_view key = "id") {
  std::vector<std::int64_t> out;
  if (!list.is_array()) return out;
  // to_number also converts whole numbers held as unsigned or floating point, so the way the
  // parser stored an id does not matter.
  for (const auto& item : list.as_array()) out.push_back(item.as_object().at(key).to_number<std::int64_t>());
  return out;
}

}  // namespace nd::handlers::test
