// The wire formats of the analysis services: what we send and how lenient
// (and how strict) we are about what comes back.

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <limits>
#include <string>

#include "json/reader.hpp"
#include "services/external_records.hpp"

namespace nd::services {
namespace {

// Whole strings are compared, so a change in key order, spacing or escaping fails here even if the
// JSON still means the same.
TEST(AnalysisRequests, AreCompactWithKeysInOrderAndEmptyListsAsNull) {
  EXPECT_EQ(*to_json(ScraperRequest{"a<b>&c"}), R"({"seller_name":"a\u003cb\u003e\u0026c"})");
  EXPECT_EQ(*to_json(RecommendationRequest{}), R"({"listing_ids":null})");
  EXPECT_EQ(*to_json(RecommendationRequest{{3, -1, 3}}), R"({"listing_ids":[3,-1,3]})");
  EXPECT_EQ(*to_json(TrainingRequest{}), R"({"listing_ids":null,"keeper_ids":null})");
  // Each list is judged separately: a filled one next to an empty one gives an array and a null in
  // the same object.
  EXPECT_EQ(*to_json(TrainingRequest{{1, 2}, {}}), R"({"listing_ids":[1,2],"keeper_ids":null})");
  EXPECT_EQ(*to_json(TrainingRequest{{1, 2}, {2, 9}}), R"({"listing_ids":[1,2],"keeper_ids":[2,9]})");
  EXPECT_EQ(*to_json(ThermodynamicRequest{false}), R"({"force_refresh":false})");
  EXPECT_EQ(*to_json(ThermodynamicRequest{true}), R"({"force_refresh":true})");
}

TEST(ThermodynamicReply, ReadsTheSelection) {
  // The two literals join into one body. The unknown key "extra" must be skipped without an error.
  auto r = parse_thermodynamic_response(
      R"({"listing_id":12,"success":true,"error":"","extra":[1,2],)"
      R"("breakdown":{"model_score":3,"entropy_measure":0.25,"selection_method":"thermodynamic_boltzmann",)"
      R"("nested":{"n":7,"list":[1,2.5,"x",null,true]},"big":18446744073709551615}})");
  // Fatal, because the lines below dereference r. The streamed error() is evaluated only when the
  // parse has failed.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ListingID, 12);
  EXPECT_TRUE(r->Success);
  // Counts only the direct entries of breakdown: the members of "nested" are not added, and
  // "extra" lies outside it.
  ASSERT_EQ(r->Breakdown.size(), 5u);
  // Every number in the breakdown is held as a double, nested ones too.
  EXPECT_TRUE(r->Breakdown.at("model_score").is_double());
  EXPECT_EQ(r->Breakdown.at("model_score").get_double(), 3.0);
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer. It is accepted here
  // because breakdown numbers become doubles, while listing_id refuses anything above 2^63 - 1.
  EXPECT_TRUE(r->Breakdown.at("big").is_double());
  const auto& nested = r->Breakdown.at("nested").as_object();
  EXPECT_TRUE(nested.at("n").is_double());
  EXPECT_TRUE(nested.at("list").as_array()[0].is_double());
  EXPECT_TRUE(nested.at("list").as_array()[2].is_string());
  EXPECT_EQ(r->Breakdown.at("selection_method").as_string(), "thermodynamic_boltzmann");
}

TEST(ThermodynamicReply, LenientWhereTheServicesRelyOnIt) {
  struct Case {
    const char* body;
    std::int64_t listing;
    bool success;
    const char* error;
    // Expected number of top-level breakdown entries; their contents are not compared.
    std::size_t breakdown;
  };
  // In the last row the whole body is null, which reads like {} and leaves each field at its zero
  // value.
  const Case cases[] = {
      // Keys in any letter case.
      {R"({"LISTING_ID":5,"Success":true,"Error":"e","BreakDown":{"a":1}})", 5, true, "e", 1},
      // Absent and null leave the zero value.
      {R"({})", 0, false, "", 0},
      {R"({"listing_id":null,"success":null,"error":null,"breakdown":null})", 0, false, "", 0},
      // Only the first JSON value counts.
      {R"( {"listing_id":3,"success":true} {"listing_id":4} trailing <html>)", 3, true, "", 0},
      // A repeated key: the later one wins; a later null changes nothing.
      {R"({"listing_id":1,"Listing_Id":2,"success":true,"SUCCESS":null})", 2, true, "", 0},
      // The limits of a signed 64-bit integer.
      {R"({"listing_id":9223372036854775807})", std::numeric_limits<std::int64_t>::max(), false, "", 0},
      {R"({"listing_id":-9223372036854775808})", std::numeric_limits<std::int64_t>::min(), false, "", 0},
      {R"(null)", 0, false, "", 0},
  };
  for (const Case& c : cases) {
    auto r = parse_thermodynamic_response(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->ListingID, c.listing) << c.body;
    EXPECT_EQ(r->Success, c.success) << c.body;
    EXPECT_EQ(r->Error, c.error) << c.body;
    EXPECT_EQ(r->Breakdown.size(), c.breakdown) << c.body;
  }
}

TEST(ThermodynamicReply, StrictAboutTypes) {
  struct Case {
    const char* body;
    const char* mentions;  // part of the error text
  };
  // Integers are judged by spelling as well as value: 12.0 and 1e1 are whole numbers but are still
  // refused. The two 19-digit rows lie one step outside the signed 64-bit limits accepted above,
  // and 1e400 is beyond the range of a double.
  const Case cases[] = {
      {R"({"listing_id":12.0})", "listing_id"},
      {R"({"listing_id":1e1})", "listing_id"},
      {R"({"listing_id":9223372036854775808})", "listing_id"},
      {R"({"listing_id":-9223372036854775809})", "listing_id"},
      {R"({"listing_id":"12"})", "listing_id"},
      {R"({"success":"true"})", "success"},
      {R"({"success":1})", "success"},
      {R"({"error":false})", "error"},
      {R"({"breakdown":[]})", "breakdown"},
      {R"({"breakdown":{"x":1e400}})", "breakdown"},
      {R"([{"success":true}])", "object"},
      {R"("ok")", "object"},
      {"", ""},
      {"   ", ""},
      {"<html><body>Not Found</body></html>", ""},
      {R"({"success":true)", ""},
  };
  for (const Case& c : cases) {
    auto r = parse_thermodynamic_response(c.body);
    ASSERT_FALSE(r) << c.body;
    // An empty mentions is found in any text at position 0, so those rows only require that
    // parsing fails.
    EXPECT_NE(r.error().message().find(c.mentions), std::string::npos) << c.body << ": " << r.error().message();
  }
}

TEST(RecommendationReply, ReadsPredictionsInOrder) {
  // The second element leaves out its prediction and writes its probability as the integer 1; the
  // third is null.
  auto r = parse_recommendation_response(
      R"({"predictions":[{"id":3,"prediction":true,"probability":0.75},{"ID":4,"Probability":1},null],"error":"x"})");
  ASSERT_TRUE(r) << r.error().message();
  // The null element keeps its place as a zero-valued record, so positions still match the array
  // that was sent.
  ASSERT_EQ(r->Predictions.size(), 3u);
  EXPECT_EQ(r->Predictions[0].ID, 3);
  EXPECT_TRUE(r->Predictions[0].Prediction);
  EXPECT_EQ(r->Predictions[0].Probability, 0.75);
  EXPECT_EQ(r->Predictions[1].ID, 4);
  EXPECT_FALSE(r->Predictions[1].Prediction);
  EXPECT_EQ(r->Predictions[1].Probability, 1.0);
  EXPECT_EQ(r->Predictions[2].ID, 0);
  EXPECT_EQ(r->Error, "x");

  auto empty = parse_recommendation_response(R"({"predictions":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Predictions.empty());

  // Each body has one value of the wrong type. A single bad element fails the whole reply; it is
  // not dropped from the list.
  for (const char* bad : {R"({"predictions":{}})", R"({"predictions":[1]})", R"({"predictions":[{"id":"3"}]})",
                          R"({"predictions":[{"id":3.5}]})", R"({"predictions":[{"prediction":1}]})",
                          R"({"predictions":[{"probability":"0.5"}]})", R"({"predictions":"none"})"}) {
    EXPECT_FALSE(parse_recommendation_response(bad)) << bad;
  }
}

TEST(TrainingAndScraperReplies, ReadTheirFields) {
  auto t = parse_training_response(R"({"success":true,"accuracy":1,"message":"trained","error":null})");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Success);
  EXPECT_EQ(t->Accuracy, 1.0);
  EXPECT_EQ(t->Message, "trained");
  EXPECT_FALSE(parse_training_response(R"({"accuracy":"0.9"})"));
  EXPECT_FALSE(parse_training_response(R"({"message":["a"]})"));

  // A reply that reports a failure still parses: success false and the error text are ordinary
  // data, separate from a parse error.
  auto s = parse_scraper_response(R"({"SUCCESS":false,"error":"seller unknown","message":null})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Success);
  EXPECT_EQ(s->Error, "seller unknown");
  EXPECT_EQ(s->Message, "");
  EXPECT_FALSE(parse_scraper_response(R"({"message":42})"));
}

// A small stack, as a worker of a lean thread pool would have.
// AddressSanitizer's frames are several times larger, so its builds get
// proportionally more.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStack = 1024 * 1024;
#else
// At 9000 nesting levels, 256 KiB leaves about 29 bytes per level, too little for a function that
// calls itself once for each.
constexpr std::size_t kSmallStack = 256 * 1024;
#endif

// Runs f on a thread with a small stack; a recursion per nesting level
// overflows it and kills the test.
void onSmallStack(const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The size has to be in attr before pthread_create, which reads it when the thread starts.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create takes, so f
  // travels through the void* argument instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // Only the address of f is passed. The const_cast is there to fit the void* parameter; run casts
  // back to const before calling.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  // The thread uses the caller's f by address, so this function must not return before the thread
  // has ended.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// {"breakdown":{"x":[[...[7]...]]}} nested `depth` levels in all.
std::string deepBreakdown(std::size_t depth) {
  // The outer object and the breakdown object take two levels, so depth 5 gives three arrays:
  // [[[7]]]. The subtraction is unsigned, so depth must be at least 2.
  std::size_t arrays = depth - 2;
  return R"({"breakdown":{"x":)" + std::string(arrays, '[') + "7" + std::string(arrays, ']') + "}}";
}

TEST(ThermodynamicReply, DeepNestingNeverOverflowsASmallStack) {
  // The parsed value is also destroyed inside this lambda, so freeing the deep nesting has to fit
  // the small stack too.
  onSmallStack([] {
    // The limit is inclusive: exactly kMaxDepth levels must still parse.
    auto at_limit = parse_thermodynamic_response(deepBreakdown(json::kMaxDepth));
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    // A pointer steps inwards in a loop, so the check itself neither copies nor recurses.
    const boost::json::value* inner = &at_limit->Breakdown.at("x");
    while (inner->is_array()) inner = &inner->get_array().at(0);
    // The innermost 7 is written as an integer, so this shows that the conversion to double
    // reaches the deepest level.
    EXPECT_TRUE(inner->is_double());

    // One level too many pins the exact limit; 9000 shows that far deeper input also ends in an
    // error, not a crash.
    for (std::size_t depth : {json::kMaxDepth + 1, std::size_t{9000}}) {
      EXPECT_FALSE(parse_thermodynamic_response(deepBreakdown(depth))) << depth;
    }
  });
}

}  // namespace
}  // namespace nd::services
