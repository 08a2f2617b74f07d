/*
 * Sends requests for one seller's stock in two forms: a POST whose JSON body names the seller,
 * answered with listings, and a GET with the name in the path, answered with records. The fixture
 * stores a fixed set of sellers, records and listings, and the tests compare status and body, down
 * to the literal replies for no match, bad input and failed queries. One test captures the SQL as
 * well. The expected counts rest on the rows made in SetUp, so a change there shifts them.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browse_fixture.hpp"

namespace nd::handlers::test {
namespace {

using boost::json::value;

// Alice has three listings while bob and dj shadow have one each, so a reply with three listings
// can only be alice's.
class SellerViews : public BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    alice_ = seller("alice");
    std::uint64_t bob = seller("bob");
    std::uint64_t spaced = seller("dj shadow");
    blue_ = record({.title = "Blue"});
    std::uint64_t green = record({.title = "Green"});
    // alice lists "Blue" twice (two conditions) and "Green" once.
    listing({.seller_id = alice_, .record_id = blue_, .condition = "Mint (M)"});
    // The same record again for the same seller: a join from records to listings yields it twice,
    // which tells once per listing from once per record.
    listing({.seller_id = alice_, .record_id = blue_, .condition = "Good (G)"});
    listing({.seller_id = alice_, .record_id = green});
    listing({.seller_id = bob, .record_id = green});
    listing({.seller_id = spaced, .record_id = green});
  }

  Reply by_seller(const std::string& body) {
    return serve("POST", "/by-seller/search/", body, {{"Content-Type", "application/json"}});
  }

  std::uint64_t alice_ = 0;
  std::uint64_t blue_ = 0;
};

TEST_F(SellerViews, ListingsOfTheSellerWithRecordAndSeller) {
  Reply r = by_seller(R"({"seller":"alice"})");
  ASSERT_EQ(r.status, 200);
  value list = r.json();
  ASSERT_EQ(list.as_array().size(), 3u);
  for (const auto& item : list.as_array()) {
    EXPECT_EQ(item.at("seller").at("name"), value("alice"));
    EXPECT_NE(item.at("record").at("id"), value(0));
  }
  EXPECT_EQ(strings_of(list, "media_condition").size(), 3u);
}

// The cases form three groups: bodies that yield alice, well-formed bodies without a usable name,
// which get the required message, and bodies of the wrong type or with broken syntax, which get
// the format message. For the body with both bob and alice, three listings prove that alice won,
// as bob would give one.
TEST_F(SellerViews, BodyDecoding) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // the whole body, or "<3>" for a list of three listings
  };
  const std::string invalid = R"({"error":"Invalid request format"})";
  const std::string required = R"({"error":"Seller name is required"})";
  const Case cases[] = {
      {R"({"SeLLeR":"alice"})", 200, "<3>"},
      {R"({"seller":"bob","SELLER":"alice"})", 200, "<3>"},  // the last key wins
      {R"({"seller":"alice","other":[1,2]})", 200, "<3>"},
      {R"({"seller":"alice"} trailing text {)", 200, "<3>"},  // only the first value is read
      {"  \n{\"seller\":\"alice\"}", 200, "<3>"},
      {"null", 400, required},
      {"{}", 400, required},
      {R"({"seller":null})", 400, required},
      {R"({"seller":""})", 400, required},
      {R"({"seller":5})", 400, invalid},
      {R"({"seller":["alice"]})", 400, invalid},
      {R"(["alice"])", 400, invalid},
      {R"("alice")", 400, invalid},
      {"", 400, invalid},
      {"seller=alice", 400, invalid},
      {R"({"seller":"alice")", 400, invalid},
  };
  for (const Case& c : cases) {
    Reply r = by_seller(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.reply == "<3>") {
      EXPECT_EQ(r.json().as_array().size(), 3u) << c.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
}

// Case, a trailing space and a mere prefix must all miss alice. A name without a match is not an
// error: the answer is 200 with an empty list.
TEST_F(SellerViews, NamesMatchExactly) {
  for (const std::string name : {"Alice", "alice ", "ali", "nobody"}) {
    Reply listings = by_seller(R"({"seller":")" + name + "\"}");
    EXPECT_EQ(listings.status, 200);
    EXPECT_EQ(listings.body, "[]") << name;
  }
  for (const std::string path : {"Alice", "alice%20", "ali", "nobody"}) {
    Reply records = get("/records/seller/" + path + "/");
    EXPECT_EQ(records.status, 200);
    EXPECT_EQ(records.body, "[]") << path;
  }
}

TEST_F(SellerViews, RecordsOncePerListing) {
  Reply r = get("/records/seller/alice/");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> titles = strings_of(r.json(), "title");
  // The query has no ORDER BY, so the titles are sorted before they are compared.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Blue", "Blue", "Green"}));

  // A percent-encoded space in the path is part of the name.
  Reply spaced = get("/records/seller/dj%20shadow/");
  EXPECT_EQ(strings_of(spaced.json(), "title"), std::vector<std::string>{"Green"});
}

// The double slash leaves an empty name, which still reaches the route and gets the same reply as
// an empty seller in a POST body.
TEST_F(SellerViews, EmptyPathSellerIsRequired) {
  Reply r = get("/records/seller//");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Seller name is required"})");
}

TEST_F(SellerViews, OnlyListingsWithTheirSellerRow) {
  // A listing whose seller row is gone is not anyone's.
  exec_unchecked("INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) VALUES (999, " +
                 std::to_string(blue_) + ", 1, 'Mint (M)')");
  EXPECT_EQ(by_seller(R"({"seller":"alice"})").json().as_array().size(), 3u);
  EXPECT_EQ(get("/records/seller/alice/").json().as_array().size(), 3u);
}

// A known seller costs the POST three statements. An unknown one costs a single statement, since
// there are no listings whose records and sellers need loading, and an empty name is refused
// before any query is sent.
TEST_F(SellerViews, QueriesRunUnorderedAndUnlimited) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::string> statements;  // a part of each, in order
  };
  const std::string by_name = "JOIN discogs_seller ON discogs_listing.seller_id = discogs_seller.id "
                              "WHERE discogs_seller.name = ";
  const Case cases[] = {
      // The listings, then their records and their sellers.
      {"POST", "/by-seller/search/", R"({"seller":"alice"})",
       {"FROM \"discogs_listing\" " + by_name + "'alice'", "FROM \"discogs_record\" WHERE",
        "FROM \"discogs_seller\" WHERE"}},
      {"POST", "/by-seller/search/", R"({"seller":"nobody"})", {"FROM \"discogs_listing\" " + by_name}},
      {"POST", "/by-seller/search/", R"({"seller":""})", {}},
      {"GET", "/records/seller/alice/", "",
       {"FROM \"discogs_record\" JOIN discogs_listing ON discogs_record.id = discogs_listing.record_id " + by_name +
            "'alice'"}},
  };
  for (const Case& c : cases) {
    nd::test::StatementCapture capture(db());
    serve(c.method, c.target, c.body, {{"Content-Type", "application/json"}});
    const std::vector<std::string> lines = capture.lines();
    // Stops the test on a mismatch, because the loop below indexes c.statements by line number and
    // would run past its end if extra statements were sent.
    ASSERT_EQ(lines.size(), c.statements.size()) << c.target << c.body;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.statements[i]), std::string::npos) << lines[i];
    }
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("ORDER BY"), std::string::npos) << line;
      EXPECT_EQ(line.find("LIMIT"), std::string::npos) << line;
      EXPECT_EQ(line.find("DISTINCT"), std::string::npos) << line;
    }
  }
}

// Without the table both joins fail, yet the status stays 200 and the body is null, unlike the
// empty list for an unknown name. The table gets its name back before the replies are checked.
TEST_F(SellerViews, FailedQueriesAnswerNull) {
  test_database().exec("ALTER TABLE discogs_seller RENAME TO discogs_seller_away");
  Reply listings = by_seller(R"({"seller":"alice"})");
  Reply records = get("/records/seller/alice/");
  test_database().exec("ALTER TABLE discogs_seller_away RENAME TO discogs_seller");
  EXPECT_EQ(listings.status, 200);
  EXPECT_EQ(listings.body, "null");
  EXPECT_EQ(records.status, 200);
  EXPECT_EQ(records.body, "null");
}

}  // namespace
}  // namespace nd::handlers::test
