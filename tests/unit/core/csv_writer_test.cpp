/*
 * Checks CSV output at two levels. Cell tests compare quoting with a reference table and probe
 * which leading characters force quotes. Writer tests collect what reaches the sink, to show how a
 * small buffer splits records and what happens after the sink reports failure.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/csv_writer.hpp"
#include "support/vectors.hpp"

namespace nd::csv {
namespace {

TEST(CsvCells, MatchReferenceTable) {
  for (const auto& row : test::load_vectors("csv-cells.tsv")) {
    // Both columns hold quoted literals, so cells with control characters fit on one table line.
    const std::string cell = test::unquote_literal(row[0]);
    std::string written;
    append_cell(written, cell);
    EXPECT_EQ(written, test::unquote_literal(row[1])) << row[0];
  }
}

TEST(CsvCells, WhiteSpaceOnlyCountsAtTheStart) {
  EXPECT_TRUE(needs_quotes("\u3000ideographic space"));
  EXPECT_TRUE(needs_quotes("\u2028line separator"));
  EXPECT_FALSE(needs_quotes("\u200bzero width space"));  // not white space
  EXPECT_FALSE(needs_quotes("a b"));
  EXPECT_FALSE(needs_quotes("\xff invalid first byte"));
}

TEST(CsvWriter, RecordsEndInLineFeedsAndGoOutInBufferSizedPieces) {
  std::vector<std::string> pieces;
  {
    Writer out([&](std::string_view p) {
      pieces.emplace_back(p);
      return true;
    }, 8);
    out.write_record({"a,b", "", "c"});  // "a,b",,c\n  is 10 bytes
    // The eight bytes up to the c fill the buffer and go out, while the line feed waits and leaves
    // with the next record.
    EXPECT_EQ(pieces, (std::vector<std::string>{"\"a,b\",,c"}));
    out.write_record({"d"});
  }  // the destructor flushes the rest
  EXPECT_EQ(pieces, (std::vector<std::string>{"\"a,b\",,c", "\nd\n"}));
}

TEST(CsvWriter, DropsEverythingOnceTheSinkFails) {
  int calls = 0;
  // The record is 12 bytes with its line feed, three pieces of four; the sink takes the first and
  // refuses the second, and the third is never offered.
  Writer out([&](std::string_view) { return ++calls < 2; }, 4);
  out.write_record({"12345678901"});
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(calls, 2);
  out.write_record({"more"});
  EXPECT_FALSE(out.flush());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace nd::csv
