#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browse_fixture.hpp"

namespace nd::handlers::test {
namespace {

using boost::json::value;

class Autocomplete : public BrowseTest {
 protected:
  // The reply as a sorted list of texts ("null" for null); the order of
  // suggestions is not part of the contract.
  std::vector<std::string> suggest(const std::string& route, const std::string& term) {
    // term is the query string as sent, such as "?term=%22", so callers encode it themselves.
    Reply r = get("/autocomplete/" + route + "/" + term);
    EXPECT_EQ(r.status, 200);
    value v = r.json();
    if (v.is_null()) return {"null"};
    std::vector<std::string> out;
    for (const auto& item : v.as_array()) out.emplace_back(item.as_string());
    // Sorting goes by bytes, capitals before small letters, so expected lists must be written that
    // way: "Krautrock", "Rock", "rock".
    std::sort(out.begin(), out.end());
    return out;
  }
  using List = std::vector<std::string>;
};

TEST_F(Autocomplete, EmptyTermAnswersAnEmptyListOnEveryRoute) {
  // An empty text is contained in every value, so this row would be offered if the empty term were
  // searched for.
  record({.genres = {"Rock"}, .styles = {"Punk"}});
  for (const std::string route : {"genre", "styles", "condition"}) {
    EXPECT_EQ(get("/autocomplete/" + route + "/").body, "[]") << route;
    EXPECT_EQ(get("/autocomplete/" + route + "/?term=").body, "[]") << route;
  }
}

// A term the trigram indexes cannot narrow reads every record: it counts
// against the allowance for expensive work, as every term does on a
// database without the indexes.
TEST_F(Autocomplete, TermsTheTrigramIndexesCannotServeAreExpensive) {
  handler_->schema = check_schema(db());
  ASSERT_TRUE(handler_->schema.search_indexes);
  record({.genres = {"Rock"}, .styles = {"Punk"}});
  struct Case {
    std::string target;
    http::Cost cost;
  } cases[] = {
      {"/autocomplete/genre/?term=roc", http::Cost::cheap},
      {"/autocomplete/styles/?term=Punk", http::Cost::cheap},
      {"/autocomplete/genre/?term=", http::Cost::cheap},
      {"/autocomplete/genre/?term=zq", http::Cost::expensive},
      {"/autocomplete/styles/?term=z", http::Cost::expensive},
      {"/autocomplete/genre/?term=p%25k", http::Cost::expensive},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(c.target).status, 200) << c.target;
    EXPECT_EQ(last_admission_.cost, c.cost) << c.target;
  }
  handler_->schema.search_indexes = false;
  get("/autocomplete/genre/?term=roc");
  EXPECT_EQ(last_admission_.cost, http::Cost::expensive) << "without the indexes";
}

TEST_F(Autocomplete, GenresAndStylesContainingTheTerm) {
  record({.genres = {"Rock", "Electronic"}, .styles = {"Punk", "Post-Punk"}});
  record({.genres = {"rock"}, .styles = {"Punk", "Krautrock"}});  // same style twice: offered once
  record({.genres = {"Jazz"}, .styles = {"Hard Bop"}});
  record({.genres = {"Électro"}, .styles = {"électro-pop"}});

  // The genre route looks through both lists: these two hits are styles.
  EXPECT_EQ(suggest("genre", "?term=punk"), (List{"Post-Punk", "Punk"}));
  // Values differing only in letter case are two suggestions.
  EXPECT_EQ(suggest("genre", "?term=ROCK"), (List{"Krautrock", "Rock", "rock"}));
  // Styles only on the styles route.
  EXPECT_EQ(suggest("styles", "?term=rock"), (List{"Krautrock"}));
  // Jazz is stored as a genre only, so the styles route finds nothing.
  EXPECT_EQ(suggest("styles", "?term=jazz"), (List{"null"}));
  // A space is a term of its own.
  EXPECT_EQ(suggest("genre", "?term=+"), (List{"Hard Bop"}));
  // The term is lower-cased beyond ASCII.
  EXPECT_EQ(suggest("styles", "?term=%C3%89LECTRO"), (List{"électro-pop"}));
  // Nothing found: null on the record routes.
  EXPECT_EQ(suggest("genre", "?term=polka"), (List{"null"}));
}

TEST_F(Autocomplete, JsonPunctuationAndWildcardsMatchNoElement) {
  record({.genres = {"Rock"}, .styles = {"Punk"}});
  record({.genres = {"Hip_Hop"}, .styles = {"100% Vinyl"}});
  // The query preselects every record (the quotes of the JSON text), but no
  // element holds a quote.
  EXPECT_EQ(suggest("genre", "?term=%22"), (List{"null"}));
  // %5B is an opening bracket, which starts the text of every stored list but occurs in no
  // element.
  EXPECT_EQ(suggest("styles", "?term=%5B"), (List{"null"}));
  // % and _ match only themselves in the element test.
  EXPECT_EQ(suggest("genre", "?term=%25"), (List{"100% Vinyl"}));
  // As a pattern _ stands for any one character, so matching the elements by pattern would offer
  // Rock and Punk too.
  EXPECT_EQ(suggest("genre", "?term=_"), (List{"Hip_Hop"}));
}

TEST_F(Autocomplete, AtMostTenFromTheFirstHundredRecords) {
  // Twelve different matches, so the limit of ten decides the size and not a lack of values. Which
  // ten come back is left open.
  for (int i = 0; i < 12; ++i) record({.genres = {"Dub " + std::to_string(i)}});
  List ten = suggest("genre", "?term=dub");
  EXPECT_EQ(ten.size(), 10u);
  EXPECT_EQ(std::set<std::string>(ten.begin(), ten.end()).size(), 10u);

  test_database().reset();
  // These fill the 100 rows the query may return, so "Detroit Techno" in the next record is never
  // seen. The query has no order, so the test counts on a plain scan returning rows as they were
  // inserted.
  for (int i = 0; i < 100; ++i) record({.styles = {"Techno"}});
  record({.styles = {"Techno", "Detroit Techno"}});  // the 101st match
  EXPECT_EQ(suggest("styles", "?term=techno"), (List{"Techno"}));
}

TEST_F(Autocomplete, ConditionsInStoredCase) {
  std::uint64_t s = seller("shop");
  std::uint64_t r = record({});
  // The repeated condition must be offered once.
  for (const char* c : {"Very Good Plus (VG+)", "Very Good Plus (VG+)", "Very Good (VG)", "Mint (M)"}) {
    listing({.seller_id = s, .record_id = r, .condition = c});
  }
  // Letter case is ignored in the match, but the suggestion keeps its stored spelling. The + in
  // the term is an encoded space.
  EXPECT_EQ(suggest("condition", "?term=VERY+GOOD"), (List{"Very Good (VG)", "Very Good Plus (VG+)"}));
  EXPECT_EQ(suggest("condition", "?term=(m)"), (List{"Mint (M)"}));
  EXPECT_EQ(get("/autocomplete/condition/?term=poor").body, "[]");
  EXPECT_EQ(suggest("condition", "?term=%22"), (List{}));
}

TEST_F(Autocomplete, OneUnorderedQueryPerRequest) {
  record({.genres = {"Rock"}, .styles = {"Punk"}});
  listing({.seller_id = seller("shop"), .record_id = record({}), .condition = "Mint (M)"});
  struct Case {
    std::string target;
    std::string statement;
  };
  // The terms arrive in mixed case and reach the SQL in lower case. The record routes fetch up to
  // 100 rows to search through; for conditions each distinct row already is a suggestion, so 10
  // are enough.
  const Case cases[] = {
      {"genre/?term=ROCK",
       "SELECT genres, styles FROM \"discogs_record\" WHERE genres::text ILIKE '%rock%' OR styles::text ILIKE "
       "'%rock%' LIMIT 100"},
      {"styles/?term=Punk", "SELECT styles FROM \"discogs_record\" WHERE styles::text ILIKE '%punk%' LIMIT 100"},
      {"condition/?term=MINT",
       "SELECT DISTINCT media_condition FROM \"discogs_listing\" WHERE media_condition ILIKE '%mint%' LIMIT 10"},
  };
  for (const Case& c : cases) {
    nd::test::StatementCapture capture(db());
    get("/autocomplete/" + c.target);
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.target;
    EXPECT_NE(lines[0].find(c.statement), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("ORDER BY"), std::string::npos) << lines[0];
  }
}

TEST_F(Autocomplete, FailedQueriesAnswerNull) {
  // Renaming the table makes the query itself fail. It gets its name back before the checks, so
  // the schema is whole again whatever they find.
  test_database().exec("ALTER TABLE discogs_listing RENAME TO discogs_listing_away");
  Reply condition = get("/autocomplete/condition/?term=mint");
  test_database().exec("ALTER TABLE discogs_listing_away RENAME TO discogs_listing");
  EXPECT_EQ(condition.status, 200);
  // Here null tells a failure from no match, which is an empty list on this route. On the genre
  // route below null stands for both.
  EXPECT_EQ(condition.body, "null");

  test_database().exec("ALTER TABLE discogs_record RENAME TO discogs_record_away");
  Reply genre = get("/autocomplete/genre/?term=rock");
  test_database().exec("ALTER TABLE discogs_record_away RENAME TO discogs_record");
  EXPECT_EQ(genre.status, 200);
  EXPECT_EQ(genre.body, "null");
}

}  // namespace
}  // namespace nd::handlers::test
