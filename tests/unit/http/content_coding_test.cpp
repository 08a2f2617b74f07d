// Accept-Encoding, If-None-Match and the gzip coding itself.

#include <string>

#include <gtest/gtest.h>

#include "http/content_coding.hpp"
#include "http/entity_tag.hpp"
#include "support/gunzip.hpp"

namespace nd::http {
namespace {

using test::gunzip;

// A weight of zero refuses the coding, and one above it, up to 1, accepts, so 0.001 is enough. The
// wildcard decides when gzip is not named, as in "br, *;q=0.1". Names match whole, so gzipped is
// not gzip.
TEST(AcceptsGzip, ReadsCodingsAndTheirWeights) {
  const struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"identity", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"deflate, gzip;q=0.5, br", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;Q=1", true},
      {"gzip;q=abc", false},  // an unreadable weight never turns it on
      {"gzip;q=2", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // named and refused: the wildcard does not bring it back
      {"br, *;q=0.1", true},
      {"deflate", false},
      {" gzip ;q=1 , identity", true},
      {"gzipped", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << c.header;
}

// Apart from the W/ mark a tag must match in full: 7-ab does not match 7-abc, and a tag with no
// closing quote matches nothing.
TEST(NoneMatch, WeakComparisonOverTheList) {
  const std::string weak = R"(W/"7-abc")";
  const std::string strong = R"("7-abc")";
  const struct {
    const char* header;
    // Refers to one of the two strings above, which outlive the table.
    const std::string& tag;
    bool match;
  } cases[] = {
      {R"(W/"7-abc")", weak, true},
      {R"("7-abc")", weak, true},  // weak comparison: W/ on either side does not count
      {R"(W/"7-abc")", strong, true},
      {R"("6-abc")", weak, false},
      {R"("1", W/"7-abc", "2")", weak, true},
      {R"("1","2")", weak, false},
      {"*", weak, true},
      {" *", strong, true},
      {"", weak, false},
      {"7-abc", weak, false},  // unquoted: no tag at all
      {R"("7-abc)", weak, false},
      {R"("a,b", "7-abc")", weak, true},  // a comma inside quotes is part of the tag
      {R"(W/"7-ab")", weak, false},
  };
  for (const auto& c : cases) EXPECT_EQ(none_match_names(c.header, c.tag), c.match) << c.header << " vs " << c.tag;
}

TEST(EntityTags, TellApartVersionsRequestsAndBytes) {
  EXPECT_TRUE(weak_tag("1-ff", "GET /a identity").starts_with("W/\"1-ff-"));
  // Each pair differs in one input, so neither the version, the path nor the coding may drop out
  // of the tag. Identity and gzip replies differ in their bytes and need separate tags.
  EXPECT_NE(weak_tag("1-ff", "GET /a identity"), weak_tag("2-ff", "GET /a identity"));
  EXPECT_NE(weak_tag("1-ff", "GET /a identity"), weak_tag("1-ff", "GET /a gzip"));
  EXPECT_NE(weak_tag("1-ff", "GET /a identity"), weak_tag("1-ff", "GET /b identity"));
  EXPECT_EQ(strong_tag_of("docs"), strong_tag_of(std::string("docs")));
  EXPECT_NE(strong_tag_of("docs"), strong_tag_of("docs!"));
  EXPECT_FALSE(strong_tag_of("docs").starts_with("W/"));
}

TEST(Gzip, WholeAndStreamedDecompressToThePlainText) {
  std::string plain;
  // The numbers repeat after 1000 lines, giving about 358,000 bytes that are long enough to stream
  // and repetitive enough to shrink below a third.
  for (int i = 0; i < 20000; ++i) plain += "line " + std::to_string(i * 7919 % 1000) + ",some,csv\n";
  const std::string whole = gzip(plain);
  EXPECT_EQ(gunzip(whole), plain);
  EXPECT_LT(whole.size(), plain.size() / 3);

  GzipStream stream;
  std::string coded;
  // The last piece is shorter than 4096 bytes; substr() stops at the end of the text.
  for (std::size_t at = 0; at < plain.size(); at += 4096) coded += stream.push(std::string_view(plain).substr(at, 4096));
  EXPECT_FALSE(coded.empty()) << "a long stream gives out blocks before its end";
  // finish() gives out what the stream still holds and ends the gzip data, so it follows the last
  // push.
  coded += stream.finish();
  EXPECT_EQ(gunzip(coded), plain);
  // Empty input must still give a gzip stream that can be read back.
  EXPECT_EQ(gunzip(gzip("")), "");
}

TEST(VaryOnAcceptEncoding, AddsOnce) {
  Headers h;
  h.set("Vary", "Origin");
  vary_on_accept_encoding(h);
  // The second call must notice the entry the first one added.
  vary_on_accept_encoding(h);
  EXPECT_EQ(h.get_all("Vary"), (std::vector<std::string>{"Origin", "Accept-Encoding"}));
  Headers listed;
  // A name inside a comma-separated list counts, whatever its case, so no second field is added.
  listed.set("Vary", "Origin, accept-encoding");
  vary_on_accept_encoding(listed);
  EXPECT_EQ(listed.get_all("Vary").size(), 1u);
}

}  // namespace
}  // namespace nd::http
