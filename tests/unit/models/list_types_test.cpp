/*
 * Checks how the list column types travel to the database and back: Value() encodes a list as JSON
 * array text, and Scan() reads a delivered column value into the list. The two directions treat
 * absence differently: an absent list is written as an empty array, while the JSON text null reads
 * back as absent. A rejected Scan has to return an error and leave the old list in place, so
 * several failure tests start from a filled list.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "models/list_types.hpp"

namespace nd::models {
namespace {

using database::Bytes;
using database::ColumnValue;

TEST(ListValue, AbsentAndEmptyAreBothStoredAsEmptyArrays) {
  EXPECT_EQ(StringSlice{}.Value(), "[]");
  EXPECT_EQ(StringSlice{std::vector<std::string>{}}.Value(), "[]");
  EXPECT_EQ(FloatSlice{}.Value(), "[]");
  EXPECT_EQ(FloatSlice{std::vector<double>{}}.Value(), "[]");
}

TEST(ListValue, EncodesJsonArrays) {
  StringSlice genres = std::vector<std::string>{"Rock", "Jazz & <Soul>"};
  EXPECT_EQ(genres.Value(), R"(["Rock","Jazz \u0026 \u003cSoul\u003e"])");
  FloatSlice votes = std::vector<double>{7, 8.5, -3.25};
  EXPECT_EQ(votes.Value(), "[7,8.5,-3.25]");
}

TEST(ListValue, RealsJsonCannotHoldFail) {
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    // JSON has no notation for NaN or infinity. The valid 1 in front shows that one bad element
    // fails the whole list instead of being dropped.
    FloatSlice votes = std::vector<double>{1, bad};
    auto v = votes.Value();
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(v.error().message().starts_with("json: unsupported value")) << v.error().message();
  }
}

TEST(ListScan, ByDeliveredKind) {
  struct Case {
    const char* name;
    ColumnValue value;
    bool present;
    std::vector<std::string> items;
  };
  const std::string rock = R"(["Rock", "Pop"])";
  const Case cases[] = {
      {"NULL reads as present and empty", std::monostate{}, true, {}},
      {"empty array", std::string("[]"), true, {}},
      {"JSON null reads as absent", std::string("null"), false, {}},
      {"text", std::string(rock), true, {"Rock", "Pop"}},
      {"bytes", Bytes(rock.begin(), rock.end()), true, {"Rock", "Pop"}},
  };
  for (const Case& c : cases) {
    // Starting from a filled list proves replacement: after NULL, "old" must give way to a list
    // that is present but empty.
    StringSlice s{std::vector<std::string>{"old"}};
    ASSERT_TRUE(s.Scan(c.value)) << c.name;
    EXPECT_EQ(s.has_value(), c.present) << c.name;
    if (s) {
      EXPECT_EQ(*s, c.items) << c.name;
    }
  }
}

TEST(ListScan, UnexpectedKindsFailAndKeepTheList) {
  StringSlice s{std::vector<std::string>{"kept"}};
  auto st = s.Scan(std::int64_t{5});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot scan into StringSlice");
  EXPECT_EQ(*s, std::vector<std::string>{"kept"});

  FloatSlice f{std::vector<double>{1}};
  st = f.Scan(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot scan into FloatSlice");
  EXPECT_EQ(*f, std::vector<double>{1});
}

TEST(ListScan, MalformedContentFails) {
  // In turn: strings in place of numbers, text that is not JSON, an object, a bare number, and a
  // null after a valid 1. The last would expose a scan that changed the list item by item.
  const char* bad_for_floats[] = {R"(["8", "9"])", "not json", R"({"a": 1})", "7", "[1, null]"};
  for (const char* text : bad_for_floats) {
    FloatSlice f{std::vector<double>{1}};
    EXPECT_FALSE(f.Scan(std::string(text))) << text;
    EXPECT_EQ(*f, std::vector<double>{1}) << text;
  }
  StringSlice s;
  EXPECT_FALSE(s.Scan(std::string("[1]")));
}

// Plain ASCII lists are read by a short cut; these texts sit on either side
// of its edge and must read as the full JSON parser reads them.
TEST(ListScan, StringTextsAroundThePlainListShortCut) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  // In the last case the byte FF is not valid UTF-8 and comes back as EF BF BD, the encoding of
  // the replacement character U+FFFD.
  const Case cases[] = {
      {R"(["Rock","Pop"])", {"Rock", "Pop"}},
      {" [ \"Rock\" ,\n\"Pop\" ] ", {"Rock", "Pop"}},
      {R"([""])", {""}},
      {R"(["Rock & Roll", "<b>"])", {"Rock & Roll", "<b>"}},
      {R"(["Drum \u0026 Bass", "a\"b", "c\\d"])", {"Drum & Bass", "a\"b", "c\\d"}},
      {"[\"Caf\xc3\xa9\"]", {"Caf\xc3\xa9"}},
      {"[\"bad \xff byte\"]", {"bad \xef\xbf\xbd byte"}},
  };
  for (const Case& c : cases) {
    StringSlice s;
    ASSERT_TRUE(s.Scan(std::string(c.text))) << c.text;
    EXPECT_EQ(*s, c.items) << c.text;
  }
  const char* bad[] = {R"(["Rock",])", R"(["Rock" "Pop"])", R"(["Rock")", R"(["Rock"] x)", R"([, "Rock"])",
                       R"(["Rock", null])", "[\"tab\there\"]", R"(["Rock"]])"};
  for (const char* text : bad) {
    StringSlice s{std::vector<std::string>{"kept"}};
    EXPECT_FALSE(s.Scan(std::string(text))) << text;
    EXPECT_EQ(*s, std::vector<std::string>{"kept"}) << text;
  }
}

TEST(ListScan, FloatsAcceptEveryJsonNumberForm) {
  FloatSlice f;
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so the elements have
  // to be read as doubles.
  ASSERT_TRUE(f.Scan(std::string("[7, 8.5, -1e2, 18446744073709551615]")));
  EXPECT_EQ(*f, (std::vector<double>{7, 8.5, -100, 18446744073709551615.0}));
}

}  // namespace
}  // namespace nd::models
