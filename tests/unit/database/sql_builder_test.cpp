/*
 * Checks the SQL text and arguments built from a set of clauses. Conditions are written with
 * question marks and collected in a Clauses object together with their arguments, and the build
 * functions turn them into numbered placeholders. Argument order therefore has to follow the order
 * in which the clauses appear in the finished statement.
 */
#include <gtest/gtest.h>

#include "database/sql_builder.hpp"

namespace nd::database {
namespace {

std::vector<std::string> texts(const Statement& st) {
  std::vector<std::string> out;
  // A parameter without text is an SQL NULL.
  for (const Param& p : st.params) out.push_back(p.text.value_or("NULL"));
  return out;
}

TEST(SelectStatement, NumbersJoinWhereLimitAndOffsetInOrder) {
  Clauses c;
  c.add(c.joins, "JOIN discogs_record ON discogs_listing.record_id = discogs_record.id AND discogs_record.year > ?",
        {to_param(1970)});
  c.add(c.wheres, "discogs_record.artist ILIKE ? OR discogs_record.title ILIKE ?", {to_param("%a%"), to_param("%a%")});
  c.add(c.wheres, "record_price BETWEEN ? AND ?", {to_param(1.5), to_param(20.0)});
  c.order.emplace_back("score DESC");
  c.limit = 20;
  c.offset = 40;
  Statement st = build_select("discogs_listing", R"("discogs_listing"."id")", c);
  // One count runs through the whole statement: $1 in the join, $2 to $5 in the conditions, then
  // $6 for the limit and $7 for the offset. With several conditions each gets parentheses, as
  // otherwise the OR in the first would bind more loosely than the AND joining them.
  EXPECT_EQ(st.sql,
            R"(SELECT "discogs_listing"."id" FROM "discogs_listing" )"
            "JOIN discogs_record ON discogs_listing.record_id = discogs_record.id AND discogs_record.year > $1 "
            "WHERE (discogs_record.artist ILIKE $2 OR discogs_record.title ILIKE $3) AND (record_price BETWEEN $4 AND $5) "
            "ORDER BY score DESC LIMIT $6 OFFSET $7");
  // The limit and offset come last as arguments; the first 20 is the price 20.0, the second the
  // limit.
  EXPECT_EQ(texts(st), (std::vector<std::string>{"1970", "%a%", "%a%", "1.5", "20", "20", "40"}));
}

TEST(SelectStatement, SingleConditionUngroupedAndNoOffsetForTheFirstPage) {
  Clauses c;
  c.add(c.wheres, "evaluated = ?", {to_param(false)});
  c.offset = 0;
  c.for_update = true;
  EXPECT_EQ(build_select("t", "*", c).sql, R"(SELECT * FROM "t" WHERE evaluated = $1 FOR UPDATE)");
  // The same clauses serve for counting, where the row lock is left out.
  EXPECT_EQ(build_count("t", c).sql, R"(SELECT count(*) FROM "t" WHERE evaluated = $1)");
}

TEST(SelectStatement, ArgumentErrorsStick) {
  Clauses c;
  c.add(c.wheres, "a = ? AND b = ?", {to_param(1)});
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->message(), R"("a = ? AND b = ?" has 2 placeholders but 1 arguments)");
  c.add(c.wheres, "c = ?", {to_param(2)});
  // Neither the faulty condition nor the valid one after it was stored: once an error is set,
  // later additions are ignored and the first message stays.
  EXPECT_TRUE(c.wheres.empty());
  EXPECT_EQ(c.error->message(), R"("a = ? AND b = ?" has 2 placeholders but 1 arguments)");
}

TEST(WriteStatements, InsertUpdateDelete) {
  std::vector<std::pair<std::string_view, Param>> values{{"name", text_param("x")}, {"currency", text_param("EUR")}};
  EXPECT_EQ(build_insert("discogs_seller", values, {"id"}).sql,
            R"(INSERT INTO "discogs_seller" ("name", "currency") VALUES ($1, $2) RETURNING "id")");
  // With no columns to list, the insert falls back to DEFAULT VALUES.
  EXPECT_EQ(build_insert("t", {}, {"id", "score"}).sql, R"(INSERT INTO "t" DEFAULT VALUES RETURNING "id", "score")");

  Clauses c;
  c.add(c.wheres, "id = ?", {to_param(7)});
  auto update = build_update("t", values, c);
  ASSERT_TRUE(update);
  // The two new values take $1 and $2, so the condition continues at $3.
  EXPECT_EQ(update->sql, R"(UPDATE "t" SET "name" = $1, "currency" = $2 WHERE id = $3)");
  auto del = build_delete("t", c);
  ASSERT_TRUE(del);
  // The same condition is $1 here, since the clauses keep their question marks and are numbered
  // afresh for each statement.
  EXPECT_EQ(del->sql, R"(DELETE FROM "t" WHERE id = $1)");
}

// Without a condition these would change or delete the whole table, so no statement comes back.
TEST(WriteStatements, RefuseToTouchEveryRow) {
  Clauses none;
  EXPECT_FALSE(build_update("t", {{"name", text_param("x")}}, none));
  EXPECT_FALSE(build_delete("t", none));
}

}  // namespace
}  // namespace nd::database
