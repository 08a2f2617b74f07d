/*
 * Checks the text-level handling of SQL: numbering question marks, rendering a statement with its
 * arguments for the log, and quoting identifiers. Numbering and rendering both have to recognise
 * quoted text, where a placeholder is just characters.
 */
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
  // Question marks in strings, quoted identifiers, comments and dollar quotes stay as they are. A
  // doubled one stands for a literal question mark, as in the operator ?, and uses up no number.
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
    // The counter holds the next free number and is advanced by the call, so starting from 1 the
    // count is next - 1.
    std::size_t next = 1;
    EXPECT_EQ(number_placeholders(c.sql, next), c.numbered) << c.sql;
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
  // Eleven arguments make sure $11 is read as a whole and not as $1 followed by a 1.
  std::vector<Param> params(11, Param{"0", false});
  params[0] = text_param("it's\na 'test'");
  params[1] = Param{};
  params[2] = integer_param(-7);
  params[3] = real_param(12.5);
  params[4] = bool_param(true);
  params[10] = text_param("tenth");
  // The newline in the first argument appears as a backslash and an n, which keeps the log entry
  // on one line; the quoted '$1' is not replaced.
  EXPECT_EQ(render_for_log("SELECT $1, $2, $3, $4, $5, '$1', $11 FROM t", params),
            R"(SELECT 'it''s\na ''test''', NULL, -7, 12.5, true, '$1', 'tenth' FROM t)");
}

TEST(QuoteIdent, DoublesInnerQuotes) {
  EXPECT_EQ(quote_ident("discogs_listing"), R"("discogs_listing")");
  EXPECT_EQ(quote_ident(R"(a"b)"), R"("a""b")");
}

}  // namespace
}  // namespace nd::database
