// The wantlist routes on a migrated database: entries kept as sent and
// resolved to a stored record, one entry per record, removal, and the
// matches the database makes when a listing of a wanted record is stored.

#include <string>
#include <tuple>
#include <vector>

#include "browse_fixture.hpp"
#include "database/database.hpp"
#include "support/test_database.hpp"

namespace nd::handlers::test {
namespace {

// Sends form posts to the add and remove routes, then reads the outcome back through the two GET
// routes, so most checks cover the whole path from request to database and back. Matches are never
// requested: storing a listing through the fixture is what creates them, so the order of `want`
// and `listing` calls decides what a test sees. Both lists come newest first, and the index
// arithmetic below relies on it. The exact counts hold only when a test starts with an empty
// wantlist. Raw SQL is used where the tests need a match id before any page is read, or rows
// deleted behind the routes.
const std::string kAdded = R"({"message":"Added to wantlist!"})";
const std::string kForm = "application/x-www-form-urlencoded";

// The posting helpers hand back the whole reply, so a test can check refusals as well as
// successes. The reading helpers check for status 200 themselves and return only the parsed JSON.
class WantlistRoutes : public BrowseTest {
 protected:
  Reply post(const std::string& path, const std::string& body) {
    return serve("POST", path, body, {{"Content-Type", kForm}});
  }
  // The value goes into the body as it is, so the caller does any percent-encoding; the `%FFa%00`
  // case depends on that.
  Reply want(const std::string& value) { return post("/add-to-wantlist/", "record_id=" + value); }
  // A record with the release number given.
  std::uint64_t release_record(const std::string& release, const std::string& artist) {
    models::Record r;
    r.DiscogsID = release;
    r.Artist = artist;
    r.Title = "Title";
    return stored(std::move(r)).ID;
  }
  // `min` over an empty table still gives one row, holding NULL, so -1 covers both that and a
  // failed query.
  std::int64_t oldest_match() {
    auto rows = test_database().db().raw("SELECT min(id) FROM wantlist_match");
    return rows ? rows->get<std::int64_t>(0, 0).value_or(-1) : -1;
  }
  // A failed check here does not stop the test, and a body that is not an array comes back as an
  // empty one. Callers that index the result therefore assert its size first.
  boost::json::array wantlist() {
    Reply r = get("/wantlist/");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = r.json();
    return v.is_array() ? v.as_array() : boost::json::array();
  }
  // The query carries its own question mark, as in `?page=2`. If the body is not an object the
  // result is empty, and a caller's `at("count")` then throws, which fails the test.
  boost::json::object matches(const std::string& query = "") {
    Reply r = get("/wantlist/matches/" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = r.json();
    return v.is_object() ? v.as_object() : boost::json::object();
  }
};

TEST_F(WantlistRoutes, ValuesKeptAsSentAndResolvedByIdThenByReleaseNumber) {
  // Two records can answer to the same text: this one by its id, the next by its release number.
  // Were release numbers tried first, the first case would resolve to "Release equal to the id".
  std::uint64_t by_id = release_record("9001", "By id");
  // Its id is this one's release number: the id wins.
  release_record(std::to_string(by_id), "Release equal to the id");
  release_record("5001", "By release");
  struct Case {
    std::string sent;    // form-encoded
    std::string stored;  // the record_id member
    std::string artist;  // of the resolved record; empty for none
  };
  // The replacement character's literal is split before the `a` because `a` is a hex digit:
  // written in one piece, `\xBDa` would be read as a single escape.
  const std::vector<Case> cases = {
      {std::to_string(by_id), std::to_string(by_id), "By id"},
      {"5001", "5001", "By release"},
      {"999999", "999999", ""},                   // names nothing stored
      {"not-a-number", "not-a-number", ""},
      {"%FFa%00", "\xEF\xBF\xBD" "a\xEF\xBF\xBD", ""},  // not UTF-8, NUL: U+FFFD each
      {"-1", "-1", ""},
  };
  for (const Case& c : cases) {
    Reply r = want(c.sent);
    EXPECT_EQ(r.status, 200) << c.sent;
    EXPECT_EQ(r.body, kAdded) << c.sent;
  }
  auto entries = wantlist();
  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // With six cases, the first one sent (i = 0) is at index 5 and the last (i = 5) at index 0.
    const auto& e = entries[cases.size() - 1 - i].as_object();  // newest first
    EXPECT_EQ(e.at("record_id").as_string(), cases[i].stored);
    if (cases[i].artist.empty()) {
      EXPECT_TRUE(e.at("record").is_null()) << cases[i].sent;
    } else {
      EXPECT_EQ(e.at("record").as_object().at("artist").as_string(), cases[i].artist) << cases[i].sent;
    }
  }
}

TEST_F(WantlistRoutes, TheSameRecordTwiceIsOneEntryWithTheSameReply) {
  std::uint64_t r = release_record("7001", "A");
  const std::string long_value(5000, 'x');  // beyond what a B-tree key holds
  // The first three values name one record, twice by id and once by release number. The long value
  // resolves to no record, so there only the equality of the text itself can make the second one a
  // duplicate.
  for (const std::string& value : {std::to_string(r), std::to_string(r), std::string("7001"), long_value, long_value}) {
    Reply reply = want(value);
    EXPECT_EQ(reply.status, 200) << value.size();
    EXPECT_EQ(reply.body, kAdded);
  }
  auto entries = wantlist();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].as_object().at("record_id").as_string(), long_value);
  EXPECT_EQ(entries[1].as_object().at("record_id").as_string(), std::to_string(r));  // the first value sent
}

TEST_F(WantlistRoutes, RemoveByTheValueOrByTheRecordItNames) {
  std::uint64_t r = release_record("7002", "A");
  want(std::to_string(r));
  want("later");
  const std::string missing = R"({"error":"No record ID provided"})";
  const std::string absent = R"({"error":"Not in the wantlist"})";
  const std::string removed = R"({"message":"Removed from wantlist!"})";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The cases share one wantlist and run in order: removing by 7002 empties the record's entry,
  // which is why its id is then answered with 404. The entry "later" names no record and can only
  // be found by its value.
  const std::vector<Case> cases = {
      {"record_id=", 400, missing},
      {"other=1", 400, missing},
      {"record_id=unknown", 404, absent},
      {"record_id=7002", 200, removed},  // added by id, removed by release number
      {"record_id=" + std::to_string(r), 404, absent},
      {"record_id=later", 200, removed},
  };
  for (const Case& c : cases) {
    Reply reply = post("/remove-from-wantlist/", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  EXPECT_TRUE(wantlist().empty());
}

TEST_F(WantlistRoutes, ListingsOfWantedRecordsStoredAfterTheWantAreMatchedOnce) {
  std::uint64_t shop = seller("shop");
  std::uint64_t wanted = record({.artist = "Wanted"});
  std::uint64_t other = record({});
  listing({.seller_id = shop, .record_id = wanted, .price = 1});  // before the want: no match
  want(std::to_string(wanted));
  std::uint64_t first = listing({.seller_id = shop, .record_id = wanted, .price = 2});
  listing({.seller_id = shop, .record_id = other});
  std::uint64_t second = listing({.seller_id = shop, .record_id = wanted, .price = 3});

  auto page = matches();
  EXPECT_EQ(page.at("count").as_int64(), 2);
  EXPECT_TRUE(page.at("next").is_null());
  EXPECT_TRUE(page.at("previous").is_null());
  const auto& results = page.at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  // Ids one apart show that the listing of the other record, stored between the two, took no match
  // id.
  EXPECT_EQ(ids_of(boost::json::value(results), "id")[0], ids_of(boost::json::value(results), "id")[1] + 1);
  const auto& newest = results[0].as_object();
  EXPECT_EQ(newest.at("record_id").as_string(), std::to_string(wanted));
  const auto& l = newest.at("listing").as_object();
  EXPECT_EQ(l.at("id").to_number<std::uint64_t>(), second);
  EXPECT_EQ(l.at("record").as_object().at("artist").as_string(), "Wanted");
  EXPECT_EQ(l.at("seller").as_object().at("name").as_string(), "shop");
  EXPECT_EQ(results[1].as_object().at("listing").as_object().at("id").to_number<std::uint64_t>(), first);

  // Removing the entry takes its matches with it.
  post("/remove-from-wantlist/", "record_id=" + std::to_string(wanted));
  EXPECT_EQ(matches().at("count").as_int64(), 0);
}

// The value names nothing when it is sent, so the entry must pick up its record later, without
// being added again.
TEST_F(WantlistRoutes, AReleaseWantedBeforeItsRecordIsStoredMatchesItsListings) {
  want("424242");
  std::uint64_t shop = seller("shop");
  std::uint64_t later = release_record("424242", "Later");
  auto entries = wantlist();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].as_object().at("record").as_object().at("id").to_number<std::uint64_t>(), later);
  listing({.seller_id = shop, .record_id = later});
  EXPECT_EQ(matches().at("count").as_int64(), 1);
}

TEST_F(WantlistRoutes, MatchesPagedNewestFirstAndAfterSince) {
  std::uint64_t shop = seller("shop");
  std::uint64_t wanted = record({});
  want(std::to_string(wanted));
  for (int i = 0; i < 25; ++i) listing({.seller_id = shop, .record_id = wanted, .price = 1.0 + i});
  // The 25 matches have consecutive ids from `oldest` to `oldest + 24`. Page one holds the 20
  // newest, leaving five for page two, with `oldest` last.
  const std::int64_t oldest = oldest_match();

  auto first = matches();
  EXPECT_EQ(first.at("count").as_int64(), 25);
  EXPECT_EQ(first.at("next").as_int64(), 2);
  ASSERT_EQ(first.at("results").as_array().size(), 20u);
  auto second = matches("?page=2");
  ASSERT_EQ(second.at("results").as_array().size(), 5u);
  EXPECT_EQ(second.at("previous").as_int64(), 1);
  EXPECT_EQ(ids_of(second.at("results")).back(), oldest);

  // `since` is exclusive: `oldest + 20` itself is left out, so `oldest + 21` to `oldest + 24`
  // remain, four matches.
  auto since = matches("?since=" + std::to_string(oldest + 20));
  EXPECT_EQ(since.at("count").as_int64(), 4);
  EXPECT_EQ(ids_of(since.at("results")),
            (std::vector<std::int64_t>{oldest + 24, oldest + 23, oldest + 22, oldest + 21}));
  EXPECT_EQ(matches("?since=").at("count").as_int64(), 25);  // empty: all

  // The last value has twenty digits and does not fit in 64 bits, so it has to be refused, not
  // wrapped or cut to some valid id.
  for (const std::string bad : {"-1", "x", "1.5", "99999999999999999999"}) {
    Reply r = get("/wantlist/matches/?since=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"The since parameter must be a match id"})") << bad;
  }
}

TEST_F(WantlistRoutes, GoneListingsTakeTheirMatchesGoneRecordsLeaveTheValue) {
  std::uint64_t shop = seller("shop");
  std::uint64_t wanted = release_record("8001", "A");
  want("8001");
  std::uint64_t first = listing({.seller_id = shop, .record_id = wanted, .price = 1});
  listing({.seller_id = shop, .record_id = wanted, .price = 2});
  test_database().exec("DELETE FROM discogs_listing WHERE id = " + std::to_string(first));
  EXPECT_EQ(matches().at("count").as_int64(), 1);
  // As the other services empty the listings: the shared tables' truncate
  // is not held up by the wantlist's.
  test_database().exec("TRUNCATE discogs_listing, discogs_recordoftheday");
  EXPECT_EQ(matches().at("count").as_int64(), 0);
  // The listings are already gone at this point, so none still refers to a record when the records
  // are deleted.
  test_database().exec("DELETE FROM discogs_record");
  auto entries = wantlist();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].as_object().at("record_id").as_string(), "8001");
  EXPECT_TRUE(entries[0].as_object().at("record").is_null());
  // The release stored again resolves it again.
  std::uint64_t again = release_record("8001", "A");
  EXPECT_EQ(wantlist()[0].as_object().at("record").as_object().at("id").to_number<std::uint64_t>(), again);
}

TEST_F(WantlistRoutes, WithoutTheMigrationNothingIsConfirmed) {
  // A database the migrations never reached: a 500, never "Added".
  nd::test::TestDatabase plain(nd::test::TestDatabase::Schema::kPlain);
  handler_->db = plain.handle();
  // Each `std::tuple` deduces three `const char*` members, the empty body included, so the four
  // form one initializer list.
  for (const auto& [method, target, body] : {std::tuple{"POST", "/add-to-wantlist/", "record_id=1"},
                                             std::tuple{"POST", "/remove-from-wantlist/", "record_id=1"},
                                             std::tuple{"GET", "/wantlist/", ""},
                                             std::tuple{"GET", "/wantlist/matches/", ""}}) {
    Reply r = serve(method, target, body, {{"Content-Type", kForm}});
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, "") << target;
  }
}

}  // namespace
}  // namespace nd::handlers::test
