/*
 * Checks how Decoder turns parsed JSON into typed values and what it reports when a value has the
 * wrong kind. Reads return nothing to test; a failure is kept inside the decoder and fetched
 * afterwards with error(). One helper runs a single field through a chosen accessor so that tables
 * of input and message can be compared, and the last test reuses one decoder over several fields.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "json/decode.hpp"
#include "json/reader.hpp"

namespace nd::json {
namespace {

// Decodes {"v": ...} through one typed accessor and returns the failure text
// ("" on success).
template <class T>
std::string decode_field(std::string_view text, void (Decoder::*read)(const Decoder::Value*, T&, std::string_view)) {
  auto parsed = parse(text);
  EXPECT_TRUE(parsed) << text;
  Decoder d;
  T out{};
  d.object(&*parsed, "", [&](const Decoder::Object& o) { (d.*read)(Decoder::field(o, "v"), out, join_path("a", "v")); });
  return d.error().value_or("");
}

TEST(Decoder, NamesTheJsonKindThePathAndTheWantedType) {
  struct Case {
    std::string text;
    std::string error;
  } const cases[] = {
      {R"({"V":true})", ""},
      {R"({"v":"yes"})", "json: cannot decode string into field a.v of type bool"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_field<bool>(c.text, &Decoder::boolean), c.error) << c.text;

  // The first two rows sit on either side of 2^63 - 1, the largest std::int64_t. 12.0 is refused
  // although it is whole, because it is written with a fraction.
  const Case integers[] = {
      {R"({"v":9223372036854775807})", ""},
      {R"({"v":9223372036854775808})", "json: cannot decode number into field a.v of type integer"},
      {R"({"v":12.0})", "json: cannot decode number into field a.v of type integer"},
      {R"({"v":[1]})", "json: cannot decode array into field a.v of type integer"},
  };
  for (const Case& c : integers) EXPECT_EQ(decode_field<std::int64_t>(c.text, &Decoder::integer), c.error) << c.text;

  // 1e400 is beyond the range of double: number lets it through, finite_number refuses it.
  EXPECT_EQ(decode_field<double>(R"({"v":1e400})", &Decoder::number), "");
  EXPECT_EQ(decode_field<double>(R"({"v":1e400})", &Decoder::finite_number),
            "json: cannot decode number into field a.v of type finite number");
  EXPECT_EQ(decode_field<double>(R"({"v":18446744073709551615})", &Decoder::finite_number), "");

  // With an empty path there is no field to name, so the message says "a value" instead.
  auto root = parse("[]");
  Decoder d;
  d.object(&*root, "", [](const Decoder::Object&) {});
  EXPECT_EQ(d.error(), "json: cannot decode array into a value of type object");
}

TEST(Decoder, KeepsTheFirstFailureAndMatchesTheLastKeyOfAnyCase) {
  auto parsed = parse(R"({"n":"x","s":1,"Name":"a","NAME":"b"})");
  Decoder d;
  std::int64_t n = 0;
  std::string s, name;
  const auto& o = parsed->get_object();
  d.text(Decoder::field(o, "name"), name, "name");
  EXPECT_EQ(name, "b");
  // This is the failure that must survive; the wrong kind in "s" comes later and must not replace
  // it.
  d.integer(Decoder::field(o, "n"), n, "n");
  d.text(Decoder::field(o, "s"), s, "s");
  EXPECT_EQ(d.error(), "json: cannot decode string into field n of type integer");
  EXPECT_FALSE(d.status());
}

}  // namespace
}  // namespace nd::json
