/*
 * Runs the /search/results/ route against a real database: each test inserts sellers, records and
 * listings through the fixture, sends a GET and compares count, next, previous and results in the
 * JSON reply. Pages hold 20 listings and the default order is by descending score, so the tests
 * choose scores that reveal which rows were picked. Some tests also capture the SQL the request
 * runs, to pin down the joins, the filters and the number of statements. One compares pages with a
 * hand-written query, and the last breaks the tables and expects status 200 with a null result
 * list.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browse_fixture.hpp"
#include "handlers/search_query.hpp"

namespace nd::handlers::test {
namespace {

using boost::json::value;

// Seeds data and turns a query string into parsed JSON. Tests that need the exact bytes of a body
// call get() themselves, because parsing loses key order and spacing.
class ListingSearch : public BrowseTest {
 protected:
  // n listings of one seller, each on its own record, scores 1..n.
  std::vector<std::uint64_t> listings(int n) {
    std::uint64_t s = seller("shop");
    std::vector<std::uint64_t> ids;
    for (int i = 1; i <= n; ++i) {
      // The score rises with insertion, so the default order is the reverse of it: the listing
      // inserted last comes first on page 1.
      ids.push_back(listing({.seller_id = s, .record_id = record({}), .score = static_cast<double>(i)}));
    }
    return ids;
  }

  // The query is appended as it stands, so callers write the leading "?" and do their own URL
  // encoding. A wrong status is recorded without stopping, and the body is parsed regardless.
  value search(const std::string& query) {
    Reply r = get("/search/results/" + query);
    EXPECT_EQ(r.status, 200) << query;
    return r.json();
  }
};

// Expected value for a key that is present and null. A missing key is a different outcome: at()
// throws on it.
value null_value() { return value(nullptr); }

TEST_F(ListingSearch, NoParametersGiveTheFirstPageByScore) {
  listings(25);
  value reply = search("");
  EXPECT_EQ(reply.at("count"), value(25));
  EXPECT_EQ(reply.at("next"), value(2));
  EXPECT_EQ(reply.at("previous"), null_value());
  auto scores = ids_of(reply.at("results"), "score");
  // Stops the test here on a wrong size, since front() and back() on an empty vector are
  // undefined. Twenty scores down from 25 end at 6.
  ASSERT_EQ(scores.size(), 20u);
  EXPECT_EQ(scores.front(), 25);
  EXPECT_EQ(scores.back(), 6);
  // Keys in sorted order; each listing carries its record and seller.
  Reply raw = get("/search/results/");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test on
  // the raw body.
  EXPECT_EQ(raw.body.rfind("{\"count\":25,\"next\":2,\"previous\":null,\"results\":[{", 0), 0u) << raw.body;
  const auto& first = reply.at("results").as_array().front().as_object();
  EXPECT_EQ(first.at("seller").at("name"), value("shop"));
  EXPECT_EQ(first.at("record").at("format"), value("LP"));
}

TEST_F(ListingSearch, PagesAndTheirNeighbours) {
  listings(40);
  // page is the raw text put in the URL, so a row can hold signs, junk or numbers too long for any
  // integer type.
  struct Case {
    std::string page;
    std::size_t results;
    value next;
    value previous;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Text that is not a whole number means page 1, and numbers outside the 64-bit range are clamped
  // to its ends before the page is chosen. 461168601842738791 is the first page whose end
  // overflows: times 20 it is 9223372036854775820, 13 above the maximum, while the page before it
  // ends at 9223372036854775800. The plus sign is written %2B because a bare + in a query decodes
  // to a space.
  const Case cases[] = {
      {"", 20, value(2), null_value()},
      {"0", 20, value(2), null_value()},
      {"-3", 20, value(2), null_value()},
      {"abc", 20, value(2), null_value()},
      {"2.0", 20, value(2), null_value()},
      {"%2B2", 20, null_value(), value(1)},  // exactly 40: 40 is not more than 2 x 20
      {"2", 20, null_value(), value(1)},
      {"3", 0, null_value(), value(2)},
      // Offsets past the 64-bit range: an empty page, never an overflow.
      {"461168601842738791", 0, null_value(), value(461168601842738790)},
      {std::to_string(max), 0, null_value(), value(max - 1)},
      {"99999999999999999999999", 0, null_value(), value(max - 1)},
      {"-99999999999999999999999", 20, value(2), null_value()},
  };
  for (const Case& c : cases) {
    value reply = search("?page=" + c.page);
    // The count covers all matches whichever page is asked for, so it stays 40 even on the empty
    // pages.
    EXPECT_EQ(reply.at("count"), value(40)) << c.page;
    // Tells an empty page, which is an empty array, from a failed read, which gives null.
    ASSERT_TRUE(reply.at("results").is_array()) << c.page;
    EXPECT_EQ(reply.at("results").as_array().size(), c.results) << c.page;
    EXPECT_EQ(reply.at("next"), c.next) << c.page;
    EXPECT_EQ(reply.at("previous"), c.previous) << c.page;
  }
}

TEST_F(ListingSearch, SortOrders) {
  // Score order is b, a, c, which matches neither the year nor the price order in either
  // direction. A sort that fell back to score by mistake would therefore fail its row.
  std::uint64_t s = seller("shop");
  // year, price, score
  std::uint64_t a = listing({.seller_id = s, .record_id = record({.year = 1970}), .price = 30, .score = 2});
  // PostgreSQL sorts NULL as larger than every value unless told otherwise, which puts this
  // listing last in ascending and first in descending year order.
  std::uint64_t b = listing({.seller_id = s, .record_id = record({}), .price = 10, .score = 3});  // no year
  std::uint64_t c = listing({.seller_id = s, .record_id = record({.year = 1990}), .price = 20, .score = 1});
  struct Case {
    std::string sort;
    std::vector<std::int64_t> ids;
  };
  // Needed because braces do not allow the narrowing from unsigned ids to the signed ones that the
  // expected vectors hold.
  const auto id = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  const Case cases[] = {
      {"year_asc", {id(a), id(c), id(b)}},   // no year last
      {"year_desc", {id(b), id(c), id(a)}},  // no year first
      {"price_asc", {id(b), id(c), id(a)}},
      {"price_desc", {id(a), id(c), id(b)}},
      {"score_desc", {id(b), id(a), id(c)}},
      {"PRICE_ASC", {id(b), id(a), id(c)}},  // not an accepted value: by score
      {"nonsense", {id(b), id(a), id(c)}},
  };
  for (const Case& cs : cases) EXPECT_EQ(ids_of(search("?sort=" + cs.sort).at("results")), cs.ids) << cs.sort;
}

TEST_F(ListingSearch, RangesNeedBothBoundsAndAreNotSymmetric) {
  std::uint64_t s = seller("shop");
  listing({.seller_id = s, .record_id = record({.year = 1970}), .price = 5});
  listing({.seller_id = s, .record_id = record({.year = 1980}), .price = 15});
  listing({.seller_id = s, .record_id = record({}), .price = 25});
  struct Case {
    std::string query;
    std::int64_t count;
  };
  // A count of 3 means the filter was dropped, since it includes the listing without a year; 0
  // means it was applied and matched nothing. One missing or unreadable bound drops the whole
  // range, even when the other is good. Years must be whole numbers, while prices may have
  // decimals and exponents: 1e1 to 2.5e1 is 10 to 25 and matches 15 and 25, the upper end
  // included.
  const Case cases[] = {
      {"?min_year=1960&max_year=1975", 1},
      {"?min_year=1970&max_year=1980", 2},  // BETWEEN includes both ends; no year never matches
      {"?min_year=1980&max_year=1970", 0},  // not symmetric
      {"?min_year=1975", 3},                // one bound: no year filter at all
      {"?min_year=1975&max_year=19x0", 3},
      {"?min_year=1975&max_year=1990.5", 3},
      {"?min_year=1975&max_year=", 3},
      {"?min_price=10&max_price=30", 2},
      {"?min_price=5&max_price=5.00", 1},
      {"?min_price=30&max_price=10", 0},
      {"?min_price=1e1&max_price=2.5e1", 2},
      {"?max_price=10", 3},
      {"?min_price=ten&max_price=30", 3},
      {"?min_price=1&max_price=1e400", 3},  // beyond a double: not a number
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.query).at("count"), value(c.count)) << c.query;
}

TEST_F(ListingSearch, ConditionIsCaseInsensitiveEqualityWithTypedWildcards) {
  std::uint64_t s = seller("shop");
  listing({.seller_id = s, .record_id = record({}), .condition = "Very Good Plus (VG+)"});
  listing({.seller_id = s, .record_id = record({}), .condition = "Near Mint (NM or M-)"});
  listing({.seller_id = s, .record_id = record({}), .condition = "Very Good (VG)"});
  struct Case {
    std::string condition;  // URL-encoded
    std::int64_t count;
  };
  // The pattern must cover the whole stored text, so "very good (vg)" does not find the Plus
  // grade. In the last row the typed underscore matches exactly one character, here the hyphen of
  // "M-".
  const Case cases[] = {
      {"very+good+plus+%28vg%2B%29", 1},
      {"VERY+GOOD+(VG)", 1},
      {"(VG%2B)", 0},       // only the end of a stored text: no wildcards are added
      {"%25(VG%2B)", 1},    // a typed % is a wildcard
      {"very+good%25", 2},  // both Very Good grades
      {"Near+Mint+(NM+or+M_)", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search("?condition=" + c.condition).at("count"), value(c.count)) << c.condition;
  }
}

TEST_F(ListingSearch, TextGenreAndSellerFilters) {
  std::uint64_t alice = seller("Alice's Records");
  std::uint64_t bob = seller("bob");
  listing({.seller_id = alice,
           .record_id = record({.artist = "Sinéad O'Connor", .title = "Lion", .genres = {"Rock"}, .styles = {"Folk Rock"}})});
  listing({.seller_id = bob, .record_id = record({.title = "Blue Train", .label = "Blue Note", .genres = {"Jazz"}})});
  listing({.seller_id = bob, .record_id = record({.artist = "Miles", .genres = {"Jazz"}, .styles = {"Modal"}})});
  struct Case {
    std::string query;
    std::int64_t count;
  };
  // Different parameters are combined with AND, so blue with alice finds nothing although each
  // matches alone. The %22 row depends on every record here having a genre, because an empty list
  // written as text contains no quote.
  const Case cases[] = {
      {"?q=o%27connor", 1},      // artist, any case; the quote is just a character
      {"?q=BLUE", 1},            // title and label of the same record: one listing
      {"?q=blue+note", 1},
      {"?genre_style=jazz", 2},
      {"?genre_style=folk", 1},  // styles too
      {"?genre_style=%22", 3},   // JSON punctuation of the arrays matches every record
      {"?seller=LICE%27S", 1},   // any part of the name, any case
      {"?seller=B", 2},
      {"?seller=nobody", 0},
      {"?q=blue&seller=alice", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.query).at("count"), value(c.count)) << c.query;
}

TEST_F(ListingSearch, EveryFilterTogetherJoinsEachTableOnceWithBoundValues) {
  std::uint64_t s = seller("dj shadow");
  std::uint64_t hit = listing({.seller_id = s,
                               .record_id = record({.artist = "DJ Shadow",
                                                    .title = "Endtroducing",
                                                    .genres = {"Electronic"},
                                                    .styles = {"Trip Hop"},
                                                    .year = 1996}),
                               .price = 30,
                               .condition = "Mint (M)"});
  // A near miss: same seller, artist, genre and price as the hit, but 2006 lies outside 1990 to
  // 2000 and there is no style containing "trip".
  listing({.seller_id = s, .record_id = record({.artist = "DJ Shadow", .genres = {"Electronic"}, .year = 2006}),
           .price = 30});

  // Starts after the inserts, so the captured lines belong to the search alone.
  nd::test::StatementCapture capture(db());
  value reply = search(
      "?q=shadow&genre_style=trip&min_year=1990&max_year=2000&min_price=20&max_price=40&condition=mint+(m)"
      "&seller=Shadow&sort=year_desc&page=1");
  EXPECT_EQ(reply.at("count"), value(1));
  EXPECT_EQ(ids_of(reply.at("results")), std::vector<std::int64_t>{static_cast<std::int64_t>(hit)});

  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);  // count, page, records, sellers
  // Looked for in both the count and the page statement, which must filter alike or the count
  // would not describe the pages. The condition is the one text pattern without added % signs.
  const std::string joins =
      "FROM \"discogs_listing\" JOIN discogs_record ON discogs_listing.record_id = discogs_record.id "
      "JOIN discogs_seller ON discogs_listing.seller_id = discogs_seller.id "
      "WHERE (discogs_record.artist ILIKE '%shadow%' OR discogs_record.title ILIKE '%shadow%' OR "
      "discogs_record.label ILIKE '%shadow%') "
      "AND (discogs_record.genres::text ILIKE '%trip%' OR discogs_record.styles::text ILIKE '%trip%') "
      "AND (discogs_record.year BETWEEN 1990 AND 2000) AND (record_price BETWEEN 20 AND 40) "
      "AND (media_condition ILIKE 'mint (m)') AND (discogs_seller.name ILIKE '%Shadow%')";
  EXPECT_NE(lines[0].find("SELECT count(*) " + joins), std::string::npos) << lines[0];
  // One match: gathered and sorted, the year sort written so that no index serves it.
  EXPECT_NE(lines[1].find(joins + " ORDER BY discogs_record.year + 0 DESC LIMIT 20"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("SELECT \"discogs_listing\".\"id\", "), std::string::npos) << lines[1];
  // The first page has nothing to skip, so its statement carries no OFFSET at all.
  EXPECT_EQ(lines[1].find("OFFSET"), std::string::npos) << lines[1];
  // The joined tables are read again by statements of their own, which supply the nested record
  // and seller objects.
  EXPECT_NE(lines[2].find("FROM \"discogs_record\" WHERE"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("FROM \"discogs_seller\" WHERE"), std::string::npos) << lines[3];
}

// The count picks the page's plan: up to 1,000 matches are gathered and
// sorted, more take the plain statement, and a page past the last match
// runs none. 2,530 listings, each on its own record, with unique prices,
// years and scores; the 30 "Rare" ones have the highest prices and years
// and the lowest scores, the far end of some orders and the start of
// others. Every page equals the plain statement's.
TEST_F(ListingSearch, AFilteredPageIsThePlainStatementsPageWhereverItsMatchesLie) {
  constexpr int kCommon = 2500;
  constexpr int kRare = 30;
  // Seller id 1 is written out, so the tables must be empty with ids starting at 1. Record 2530
  // then gets price 2530, year 3530 and score 470. Without ties each order has a single correct
  // result, so pages can be compared id by id.
  test_database().exec(
      "INSERT INTO discogs_seller (name, currency) VALUES ('shop', 'EUR');"
      "INSERT INTO discogs_record (discogs_id, artist, title, label, year) "
      "SELECT 'd' || i, CASE WHEN i > " + std::to_string(kCommon) + " THEN 'Rare ' ELSE 'Common ' END || i, 'T', 'L', 1000 + i "
      "FROM generate_series(1, " + std::to_string(kCommon + kRare) + ") i;"
      "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, score) "
      "SELECT 1, id, id, 'Mint (M)', 3000 - id FROM discogs_record");

  struct Case {
    std::string term;
    std::string sort;  // as the route takes it
    std::string order_by;
    int page;
  };
  // The 30 rare matches leave 10 for page 2 and none for page 3; the 2,500 common ones fill
  // exactly 125 pages, so 126 is empty. "mmon 24" matches 24, 240 to 249 and 2400 to 2499, which
  // is 1 + 10 + 100 = 111.
  const Case cases[] = {
      {"rare", "price_asc", "record_price ASC", 1},  // 30 matches: gathered
      {"rare", "price_asc", "record_price ASC", 2},
      {"rare", "price_asc", "record_price ASC", 3},  // past the last match: no statement
      {"rare", "price_desc", "record_price DESC", 1},
      {"rare", "price_desc", "record_price DESC", 2},
      {"rare", "year_asc", "discogs_record.year ASC", 1},
      {"rare", "year_desc", "discogs_record.year DESC", 2},
      {"rare", "", "score DESC", 1},
      {"common", "price_desc", "record_price DESC", 1},  // 2,500 matches: the plain statement
      {"common", "year_asc", "discogs_record.year ASC", 3},
      {"common", "", "score DESC", 5},
      {"mmon 24", "price_desc", "record_price DESC", 2},  // 111 matches
      {"nothing", "price_asc", "record_price ASC", 1},
      {"common", "price_asc", "record_price ASC", 126},  // past the last of many
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term + " " + c.sort + " page " + std::to_string(c.page));
    value reply = search("?q=" + c.term + (c.sort.empty() ? "" : "&sort=" + c.sort) + "&page=" + std::to_string(c.page));
    // Testing the artist alone is enough here although the route also searches title and label:
    // those are "T" and "L" in every row and contain none of the terms.
    auto plain = db().raw(
        "SELECT discogs_listing.id FROM discogs_listing JOIN discogs_record ON discogs_listing.record_id = discogs_record.id "
        "WHERE discogs_record.artist ILIKE '%" + c.term + "%' ORDER BY " + c.order_by + " LIMIT 20 OFFSET " +
        std::to_string((c.page - 1) * 20));
    ASSERT_TRUE(plain) << plain.error().message();
    std::vector<std::int64_t> expected;
    for (std::size_t r = 0; r < plain->size(); ++r) expected.push_back(*plain->get<std::int64_t>(r, 0));
    // On pages past the end the expected list is empty too, so this check is what rules out a null
    // result there.
    ASSERT_TRUE(reply.at("results").is_array()) << reply;
    EXPECT_EQ(ids_of(reply.at("results")), expected);
  }
}

TEST_F(ListingSearch, RecordJoinedOnceForFiltersAndYearSort) {
  std::uint64_t s = seller("shop");
  listing({.seller_id = s, .record_id = record({.artist = "Can", .genres = {"Krautrock"}, .year = 1971})});
  listing({.seller_id = s, .record_id = record({.artist = "Can", .genres = {"Krautrock"}, .year = 1973})});
  // Has no year, so the range filter removes it and the count below is 2.
  listing({.seller_id = s, .record_id = record({.artist = "Can", .genres = {"Krautrock"}})});

  nd::test::StatementCapture capture(db());
  value reply = search("?q=can&genre_style=kraut&min_year=1970&max_year=1980&sort=year_desc&page=1");
  EXPECT_EQ(reply.at("count"), value(2));
  auto years = reply.at("results").as_array();
  ASSERT_EQ(years.size(), 2u);
  EXPECT_EQ(years[0].at("record").at("year"), value(1973));
  for (const std::string& line : capture.lines()) {
    std::size_t n = 0;
    // Resumes one character after each hit to count all occurrences in the line. The limit is at
    // most one rather than exactly one because some statements of a search do not join the record
    // table.
    for (std::size_t at = line.find("JOIN discogs_record"); at != std::string::npos;
         at = line.find("JOIN discogs_record", at + 1)) {
      ++n;
    }
    EXPECT_LE(n, 1u) << line;
  }
}

TEST_F(ListingSearch, ListingWithoutRecordRowOnlyInSearchesWithoutTheRecordJoin) {
  std::uint64_t s = seller("shop");
  listing({.seller_id = s, .record_id = record({.year = 1980}), .score = 1});
  // Record 999 must not exist. Score 9 against 1 puts this listing first in the default order,
  // which is why it is read with front() below.
  exec_unchecked(
      "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, score) VALUES (" +
      std::to_string(s) + ", 999, 5, 'Mint (M)', 9)");

  value all = search("");
  ASSERT_EQ(all.at("count"), value(2));
  const auto& orphan = all.at("results").as_array().front().as_object();
  EXPECT_EQ(orphan.at("record_id"), value(999));
  // A listing whose record is missing still carries a record object, filled with zero, empty text
  // and nulls.
  EXPECT_EQ(orphan.at("record").at("id"), value(0));
  EXPECT_EQ(orphan.at("record").at("artist"), value(""));
  EXPECT_EQ(orphan.at("record").at("genres"), null_value());
  EXPECT_EQ(orphan.at("record").at("year"), null_value());
  EXPECT_EQ(orphan.at("seller").at("name"), value("shop"));

  // Sorting by year needs the inner join, which drops the orphan, so here the sort alone changes
  // the count from 2 to 1.
  EXPECT_EQ(search("?sort=year_asc").at("count"), value(1));
  // The pattern is a lone wildcard that excludes no text, so it is the join that removes the
  // orphan.
  EXPECT_EQ(search("?q=%25").at("count"), value(1));
  // Price is a column of the listing itself, so this filter needs no join and the orphan stays.
  EXPECT_EQ(search("?min_price=0&max_price=100").at("count"), value(2));
}

TEST_F(ListingSearch, FailedQueriesStillAnswer200) {
  listings(3);
  // A malformed list column makes reading the page's records fail: the
  // count stands, the results are null.
  test_database().exec("UPDATE discogs_record SET genres = '{\"not\": \"a list\"}'");
  Reply broken_page = get("/search/results/");
  EXPECT_EQ(broken_page.status, 200);
  EXPECT_EQ(broken_page.body, R"({"count":3,"next":null,"previous":null,"results":null})");

  // Without the table even the count fails: count 0, no page fetched.
  test_database().exec("ALTER TABLE discogs_listing RENAME TO discogs_listing_away");
  // The neighbours follow from the page number and the count alone: page 3 still names 2 as
  // previous, and a count of 0 leaves no next page.
  Reply no_table = get("/search/results/?page=3");
  // Restored before the checks, so the table has its name back for whatever runs next.
  test_database().exec("ALTER TABLE discogs_listing_away RENAME TO discogs_listing");
  EXPECT_EQ(no_table.status, 200);
  EXPECT_EQ(no_table.body, R"({"count":0,"next":null,"previous":2,"results":null})");
}

}  // namespace
}  // namespace nd::handlers::test
