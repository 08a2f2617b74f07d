/*
 * Checks the text the JSON writer produces and a few rules of the reader. Number and string
 * formatting are compared with reference tables loaded from vector files, while layout, member
 * order and error reporting are checked through chained Writer calls. The reader tests cover
 * leading values, repeated keys, broken UTF-8 and nesting.
 */
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/vectors.hpp"

namespace nd::json {
namespace {

TEST(JsonNumbers, MatchReferenceTable) {
  for (const auto& row : test::load_vectors("json-numbers.tsv")) {
    double v = std::strtod(row[0].c_str(), nullptr);
    EXPECT_EQ(number_text(v), row[1]) << "input " << row[0];
  }
}

TEST(JsonStrings, MatchReferenceTable) {
  // The first column is a quoted literal, so it is unquoted before being written; the second is
  // the exact output expected.
  for (const auto& row : test::load_vectors("json-strings.tsv")) {
    std::string out;
    append_string(out, test::unquote_literal(row[0]));
    EXPECT_EQ(out, row[1]) << "input " << row[0];
  }
}

TEST(JsonWriter, CompactObjectsKeepWrittenOrder) {
  Writer w;
  w.begin_object().member("b", 1).member("a", "x<").key("list").begin_array().end_array();
  w.member("none", std::optional<int>{}).key("nested").begin_object().end_object().end_object();
  EXPECT_EQ(w.str(), R"({"b":1,"a":"x\u003c","list":[],"none":null,"nested":{}})");
  EXPECT_FALSE(w.error());
}

TEST(JsonWriter, IndentedLayoutPutsEachElementOnItsOwnLine) {
  Writer w(4);
  w.begin_object().key("s").begin_object().member("ids", std::vector<int>{1, 2});
  w.key("none").null().key("empty").begin_array().end_array().end_object().end_object();
  EXPECT_EQ(w.str(), "{\n    \"s\": {\n        \"ids\": [\n            1,\n            2\n        ],\n"
                     "        \"none\": null,\n        \"empty\": []\n    }\n}");
}

TEST(JsonWriter, NonFiniteNumberIsAnError) {
  Writer w;
  // The chain carries on after the bad number; the failure is only seen by asking error()
  // afterwards.
  w.begin_array().number(std::numeric_limits<double>::quiet_NaN()).end_array();
  ASSERT_TRUE(w.error());
  EXPECT_EQ(*w.error(), "json: unsupported value: NaN");
}

TEST(JsonReader, FirstValueOnlyAndCaseInsensitiveLastWins) {
  auto v = parse_first(R"( {"ID": 1, "id": 2} trailing garbage)");
  ASSERT_TRUE(v) << v.error().message();
  const auto* f = find_field(v->as_object(), "id");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->as_int64(), 2);
  EXPECT_FALSE(parse_first("   "));
  auto n = parse_first("12");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->as_int64(), 12);
}

TEST(JsonReader, InvalidUtf8IsReplacedAndDeepNestingAccepted) {
  // The literal is split after \xff because a hex escape takes in following hex digits, and "b" is
  // one. The stray byte becomes U+FFFD (ef bf bd), while the U+FFFD already in the input stays as
  // it is.
  auto v = parse_first("{\"k\xff\": \"a\xff" "b\xef\xbf\xbd\"}");
  ASSERT_TRUE(v) << v.error().message();
  const auto& obj = v->as_object();
  ASSERT_EQ(obj.size(), 1u);
  EXPECT_EQ(obj.begin()->key(), "k\xef\xbf\xbd");
  EXPECT_EQ(obj.begin()->value().as_string(), "a\xef\xbf\xbd" "b\xef\xbf\xbd");

  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_TRUE(parse(deep));
}

}  // namespace
}  // namespace nd::json
