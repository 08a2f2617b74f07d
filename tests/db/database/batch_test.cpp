// Statements sent together, prepared once per connection, and values that
// reach the server whole.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "database/statement_group.hpp"
#include "models/models.hpp"
#include "support/sample_rows.hpp"
#include "support/test_database.hpp"

namespace nd::database {
namespace {

using models::Seller;
using test::StatementCapture;

// Each test starts from the sample-row fixture. The counts expected below hold only if the seller
// table is empty when a test begins.
class Batches : public test::SampleRowsTest {
 protected:
  // Builds a statement inside an initialiser list. ASSERT can't be used in a function that returns
  // a value, so a build failure is recorded with EXPECT and an empty Statement stands in to let
  // the test go on.
  static Statement statement(std::string_view sql, std::vector<Result<Param>> args = {}) {
    auto st = make_statement(sql, std::move(args));
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : Statement{};
  }

  // With one connection at most, successive statements share a session. The tests that read
  // pg_prepared_statements need this, because that view lists only the current session's
  // statements.
  std::shared_ptr<DB> single_connection() { return test_database().open_with({.max_idle = 1, .max_open = 1}); }
};

TEST_F(Batches, ResultsComeBackInOrderAndEachIsLogged) {
  stored_seller("alice");
  stored_seller("bob");
  // A failure recorded inside a helper doesn't end the test by itself, so it stops here if the
  // rows could not be stored.
  ASSERT_FALSE(HasFailure());
  // Starts after the rows are stored, so that the three lines expected below belong to the batch
  // alone.
  StatementCapture log(db());
  auto results = db().batch({
      statement("SELECT COUNT(*) FROM discogs_seller WHERE name <> ?", {to_param(std::string("nobody"))}),
      statement("SELECT * FROM no_such_table"),
      statement("SELECT name FROM discogs_seller ORDER BY name LIMIT ?", {to_param(1)}),
  });
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]) << results[0].error().message();
  // Neither alice nor bob is called nobody, so both are counted.
  EXPECT_EQ(results[0]->get<std::int64_t>(0, 0), 2);
  // One failing statement leaves the others be.
  ASSERT_FALSE(results[1]);
  EXPECT_NE(results[1].error().message().find("no_such_table"), std::string::npos);
  ASSERT_TRUE(results[2]) << results[2].error().message();
  EXPECT_EQ(results[2]->get<std::string>(0, 0), "alice");

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[")) << lines[0];
  // rows:1 is the single row that carries the count, not the two sellers counted. The argument is
  // logged in place of its question mark, quoted as text; the numeric LIMIT below appears without
  // quotes.
  EXPECT_NE(lines[0].find("ms] [rows:1] SELECT COUNT(*) FROM discogs_seller WHERE name <> 'nobody'"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("| error: "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("ms] [rows:1] SELECT name FROM discogs_seller ORDER BY name LIMIT 1"), std::string::npos)
      << lines[2];
}

// A statement that could not be built (here a placeholder without its
// argument) keeps its place in the results with its error; the others are
// sent, in order, on one connection.
TEST_F(Batches, StatementsThatFailedToBuildKeepTheirPlace) {
  stored_seller("alice");
  ASSERT_FALSE(HasFailure());
  auto db = single_connection();
  ASSERT_TRUE(db);
  StatementCapture log(*db);
  // The second statement has a placeholder and no argument, so it is an error before anything is
  // sent.
  auto results = batch_built(*db, {make_statement("SELECT count(*) FROM discogs_seller", {}),
                                   make_statement("SELECT name FROM discogs_seller WHERE id = ?", {}),
                                   make_statement("SELECT name FROM discogs_seller WHERE name = ?",
                                                  {to_param(std::string("alice"))})});
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]) << results[0].error().message();
  EXPECT_EQ(count_from(results[0]), 1);
  EXPECT_FALSE(results[1]);
  ASSERT_TRUE(results[2]) << results[2].error().message();
  EXPECT_EQ(results[2]->get<std::string>(0, 0), "alice");
  auto lines = log.lines();
  // Two lines for three entries: the one that failed to build never reached the server, so the
  // log's second line belongs to the third result.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("SELECT count(*) FROM discogs_seller"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("WHERE name = 'alice'"), std::string::npos) << lines[1];
  // An empty group is valid and gives an empty result.
  EXPECT_TRUE(batch_built(*db, {}).empty());
}

// The count of 1 and the lookup by s.ID both depend on the insert just made and not yet committed,
// so they hold only if the batch runs on the transaction's own connection. The insert also has to
// fill in s.ID first.
TEST_F(Batches, ABatchInsideATransactionSeesItsWork) {
  auto st = db().transaction([&](Tx& tx) -> Status {
    Seller s;
    s.Name = "inside";
    s.Currency = "EUR";
    if (auto inserted = tx.insert(s); !inserted) return inserted;
    auto results = tx.batch({statement("SELECT COUNT(*) FROM discogs_seller"),
                             statement("SELECT name FROM discogs_seller WHERE id = ?", {to_param(s.ID)})});
    EXPECT_EQ(results.at(0)->get<std::int64_t>(0, 0), 1);
    EXPECT_EQ(results.at(1)->get<std::string>(0, 0), "inside");
    return ok();
  });
  EXPECT_TRUE(st);
}

// Three rounds send the count three times and the addition six times, twice within each batch,
// with changing arguments. Preparing by text must still leave one entry for each distinct
// statement.
TEST_F(Batches, EachStatementIsPreparedOncePerConnection) {
  auto db = single_connection();
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db->model<Seller>().where("name = ?", "x").count());
    auto results = db->batch({statement("SELECT ?::int + 1", {to_param(i)}), statement("SELECT ?::int + 1", {to_param(i)})});
    ASSERT_TRUE(results[0] && results[1]);
    // The argument is bound anew each time although the statement is reused: round 0 gives 1,
    // round 2 gives 3.
    EXPECT_EQ(results[1]->get<std::int64_t>(0, 0), i + 1);
  }
  // Must run on the same single connection, as another session would show its own list.
  auto prepared = db->raw("SELECT statement FROM pg_prepared_statements ORDER BY statement");
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Sorted: the addition, the count, and this query itself.
  ASSERT_EQ(prepared->size(), 3u);
  // The server holds the text with the question mark rewritten as a numbered parameter.
  EXPECT_EQ(prepared->get<std::string>(0, 0), "SELECT $1::int + 1");
  EXPECT_TRUE(prepared->get<std::string>(1, 0)->starts_with("SELECT count(*)")) << *prepared->get<std::string>(1, 0);
}

// A statement's name is its prepared name (with a hash of its text) and
// its field in the statement log. One name over texts of several shapes (a
// builder query's filters) prepares each shape under its own name, and
// each still answers for its own text.
TEST_F(Batches, NamedStatementsArePreparedAndLoggedUnderTheirName) {
  stored_seller("alice", "EUR");
  stored_seller("bob", "GBP");
  ASSERT_FALSE(HasFailure());
  auto db = single_connection();
  ASSERT_TRUE(db);
  StatementCapture log(*db);
  constexpr Sql kByCurrency{"SELECT name FROM discogs_seller WHERE currency = ?", Sql::Name{"sellers_by_currency"}};
  // Gives one name to two different texts, depending on which column is filtered.
  const auto named = [&](bool by_currency, const std::string& value) {
    auto q = db->model<Seller>().named("sellers_filtered");
    if (by_currency) {
      q.where("currency = ?", value);
    } else {
      q.where("name = ?", value);
    }
    return q.find();
  };
  // The second round repeats the same three texts, so it should reuse what the first prepared.
  // Checking the rows again shows that neither filtered query answers with the other's statement.
  for (int i = 0; i < 2; ++i) {
    auto rows = db->raw(kByCurrency, "GBP");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->get<std::string>(0, 0), "bob");
    auto by_currency = named(true, "EUR");
    auto by_name = named(false, "bob");
    ASSERT_TRUE(by_currency && by_name);
    ASSERT_EQ(by_currency->size(), 1u);
    EXPECT_EQ(by_currency->front().Name, "alice");
    ASSERT_EQ(by_name->size(), 1u);
    EXPECT_EQ(by_name->front().Name, "bob");
  }
  // Leaves out statements prepared without a name of their own, this query among them.
  auto prepared = db->raw("SELECT name, statement FROM pg_prepared_statements WHERE name NOT LIKE 'unnamed%' ORDER BY name");
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_EQ(prepared->size(), 3u);
  std::vector<std::string> names;
  for (std::size_t r = 0; r < prepared->size(); ++r) {
    names.push_back(*prepared->get<std::string>(r, 0));
    // Recomputes each prepared name from its parts. Cutting at the last underscore removes only
    // the hash, since the names contain underscores themselves: sellers_filtered_ plus a hash
    // gives back sellers_filtered. The hash must match the text as the server holds it.
    EXPECT_EQ(names.back(), prepared_statement_name(names.back().substr(0, names.back().rfind('_')),
                                                    *prepared->get<std::string>(r, 1)));
  }
  EXPECT_TRUE(names[0].starts_with("sellers_by_currency_")) << names[0];
  EXPECT_TRUE(names[1].starts_with("sellers_filtered_")) << names[1];
  EXPECT_TRUE(names[2].starts_with("sellers_filtered_")) << names[2];
  EXPECT_NE(names[1], names[2]);

  const auto lines = log.lines();
  // Two rounds of three queries, then the look at pg_prepared_statements: 2 x 3 + 1 = 7. That last
  // one has no name, so its line says unnamed.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[0].starts_with("[server=primary] [statement=sellers_by_currency] [")) << lines[0];
  EXPECT_NE(lines[0].find("ms] [rows:1] SELECT name FROM discogs_seller WHERE currency = 'GBP'"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[server=primary] [statement=sellers_filtered] [")) << lines[1];
  EXPECT_TRUE(lines[6].starts_with("[server=primary] [statement=unnamed] [")) << lines[6];
}

// A value with a NUL byte used to reach libpq as C text and so be cut at the
// NUL: "name\0junk" matched the row named "name".
TEST_F(Batches, AValueWithANulByteIsRefusedNotCut) {
  Seller stored = stored_seller("name");
  ASSERT_FALSE(HasFailure());
  // The length is explicit because a string built from the literal alone would end at the NUL.
  // Nine bytes are four for name, one NUL and four for junk.
  const std::string with_nul("name\0junk", 9);
  struct Case {
    const char* what;
    Result<std::vector<Seller>> found;
  };
  // If cut at the NUL, the equality case would become name and the number case the stored row's
  // own id, and both would find the row.
  Case cases[] = {
      {"text equality", db().model<Seller>().where("name = ?", with_nul).find()},
      {"text prefix", db().model<Seller>().where("name LIKE ?", std::string("na\0", 3) + "%").find()},
      {"number", db().model<Seller>().where("id = ?", std::to_string(stored.ID) + std::string("\0", 1)).find()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Here an empty result passes as well as an error; only a row found counts as a cut value.
    if (c.found) {
      EXPECT_TRUE(c.found->empty()) << "matched as its prefix";
    } else {
      EXPECT_FALSE(c.found.error().message().empty());
    }
  }
  // For plain text equality the rule is stricter: the query must fail, with the zero byte named in
  // the message.
  auto text = db().model<Seller>().where("name = ?", with_nul).find();
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("0x00"), std::string::npos) << text.error().message();
  // The connection stays usable after the refusal.
  EXPECT_EQ(db().model<Seller>().where("name = ?", "name").count(), 1);
}

}  // namespace
}  // namespace nd::database
