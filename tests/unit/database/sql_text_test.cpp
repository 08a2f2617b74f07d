/*
 * Checks the functions that treat SQL purely as text: numbering placeholders, writing a statement
 * with its arguments for the log, and quoting identifiers. The numbering tests hand in a counter
 * that the call advances, so one sequence can run on across pieces of SQL. The log tests compare
 * the whole rendered line, so quoting, escaping and cutting are judged together.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/sql_text.hpp"

namespace nd::database {
namespace {

TEST(Placeholders, NumberedInOrderOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    const char* numbered;
    std::size_t count;
  };
  const Case cases[] = {
      {"a = ? AND b = ?", "a = $1 AND b = $2", 2},
      {"name = '?' AND x = ?", "name = '?' AND x = $1", 1},
      {"name = 'it''s ?' AND x = ?", "name = 'it''s ?' AND x = $1", 1},
      {R"("odd?col" = ?)", R"("odd?col" = $1)", 1},
      {"x = ? -- why?\nAND y = ?", "x = $1 -- why?\nAND y = $2", 2},
      {"x = ? /* ? */ AND y = ?", "x = $1 /* ? */ AND y = $2", 2},
      {"x = $$a?b$$ AND y = ?", "x = $$a?b$$ AND y = $1", 1},
      {R"(x = E'\'?' AND y = ?)", R"(x = E'\'?' AND y = $1)", 1},
      {"genres ?? 'Rock' AND y = ?", "genres ? 'Rock' AND y = $1", 1},
      {"no placeholders", "no placeholders", 0},
  };
  for (const Case& c : cases) {
    std::size_t next = 1;
    EXPECT_EQ(number_placeholders(c.sql, next), c.numbered) << c.sql;
    // The counter holds the next free number: two placeholders move it from 1 to 3, and 3 - 1 is
    // the count.
    EXPECT_EQ(next - 1, c.count) << c.sql;
    EXPECT_EQ(count_placeholders(c.sql), c.count) << c.sql;
  }
}

TEST(Placeholders, ContinueFromTheGivenNumber) {
  std::size_t next = 3;
  EXPECT_EQ(number_placeholders("a = ? OR b = ?", next), "a = $3 OR b = $4");
  EXPECT_EQ(next, 5u);
}

TEST(StatementLog, ShowsArgumentsInline) {
  // Eleven parameters make $11 valid; it must not be read as $1 followed by a 1. The false flag
  // prints a value without quotes.
  std::vector<Param> params(11, Param{"0", false});
  params[0] = text_param("it's\na 'test'");
  params[1] = Param{};
  params[2] = integer_param(-7);
  params[3] = real_param(12.5);
  params[4] = bool_param(true);
  params[10] = text_param("tenth");
  EXPECT_EQ(render_for_log("SELECT $1, $2, $3, $4, $5, '$1', $11 FROM t", params),
            R"(SELECT 'it''s\na ''test''', NULL, -7, 12.5, true, '$1', 'tenth' FROM t)");
}

// A value a client chose cannot start a line of its own or send terminal
// escapes to whoever reads the log.
TEST(StatementLog, EscapesControlCharactersInValues) {
  // The literal is split after \x07 because a hex escape takes in the hex digits that follow, and
  // c is one.
  const std::vector<Param> params = {text_param("a\x1b[2Jb\x07" "c\bd\te\x7f"), text_param("x\r\ny")};
  EXPECT_EQ(render_for_log("SELECT $1, $2", params), R"(SELECT 'a\x1b[2Jb\x07c\x08d\x09e\x7f', 'x\r\ny')");
}

// However long a value, the line shows its first kMaxLoggedValueBytes and
// its length; shorter ones are whole.
TEST(StatementLog, CutsLongValuesAndNotesTheirLength) {
  const std::string at_limit(kMaxLoggedValueBytes, 'a');
  // A cut at 256 bytes would fall inside the two-byte character, so the 255 b's are shown; the
  // length is 255 + 2 + 5000 = 5257.
  const std::string long_text = std::string(kMaxLoggedValueBytes - 1, 'b') + "\xc3\xa9" + std::string(5000, 'c');
  const std::vector<std::int64_t> votes(3000, 4);
  std::string votes_text = "{4";
  for (std::size_t i = 1; i < votes.size(); ++i) votes_text += ",4";
  votes_text += "}";
  struct Case {
    const char* what;
    Param value;
    std::string shown;
  };
  // The limit applies before quotes are doubled: 300 quotes are cut to 256 and print as 512.
  const Case cases[] = {
      {"at the limit", text_param(at_limit), "'" + at_limit + "'"},
      {"one byte over", text_param(at_limit + "z"), "'" + at_limit + "'... (257 bytes)"},
      // The cut does not split the two bytes of the e acute.
      {"multi-byte at the cut", text_param(long_text),
       "'" + std::string(kMaxLoggedValueBytes - 1, 'b') + "'... (5257 bytes)"},
      {"quotes count as one byte each", text_param(std::string(300, '\'')),
       "'" + std::string(2 * kMaxLoggedValueBytes, '\'') + "'... (300 bytes)"},
      {"vote list", array_param(votes), "'" + votes_text.substr(0, kMaxLoggedValueBytes) + "'... (6001 bytes)"},
      {"bare value", Param{std::string(300, '9'), false}, std::string(kMaxLoggedValueBytes, '9') + "... (300 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_for_log("SELECT $1", {c.value}), "SELECT " + c.shown) << c.what;
  }
}

TEST(QuoteIdent, DoublesInnerQuotes) {
  EXPECT_EQ(quote_ident("discogs_listing"), R"("discogs_listing")");
  // An inner quote left single would end the identifier early.
  EXPECT_EQ(quote_ident(R"(a"b)"), R"("a""b")");
}

}  // namespace
}  // namespace nd::database
