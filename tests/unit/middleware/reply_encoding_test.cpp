// Tags, 304s and gzip coding through the router, as the server chains them.

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "middleware/reply_encoding.hpp"
#include "support/gunzip.hpp"

namespace nd::middleware {
namespace {

using test::gunzip;

// Gives 300 numbers from 0 to 9269, 1463 bytes with commas and brackets: long enough that a client
// accepting gzip gets it coded, unlike the five bytes of /small.
std::string big_json() {
  std::string s = "[";
  for (int i = 0; i < 300; ++i) s += (i ? "," : "") + std::to_string(i * 31);
  return s + "]";
}

// Each test gets a fresh router with reply_encoding as its only middleware. The handlers capture
// `this` and read `version` when they are called, so assigning it in a test acts as a write to the
// data from the next request on.
class ReplyEncodingTest : public ::testing::Test {
 protected:
  ReplyEncodingTest() {
    router.set_access_log([](std::string_view) {});
    router.use(reply_encoding());
    router.get("/tagged", [this](const http::Request&, http::Response& res) {
      res.set_data_version(version);
      res.json(200, big_json());
    });
    router.get("/small", [this](const http::Request&, http::Response& res) {
      res.set_data_version(version);
      res.json(200, "[1,2]");
    });
    router.get("/untagged", [](const http::Request&, http::Response& res) { res.json(200, big_json()); });
    router.post("/tagged", [this](const http::Request&, http::Response& res) {
      res.set_data_version(version);
      res.json(200, big_json());
    });
    router.get("/failed", [this](const http::Request&, http::Response& res) {
      res.set_data_version(version);
      res.json(500, big_json());
    });
    // Sets a strong tag of its own and no data version, so the middleware has to work from the
    // handler's ETag.
    router.get("/page", [](const http::Request&, http::Response& res) {
      res.headers().set("ETag", "\"page-1\"");
      res.json(200, big_json());
    });
    router.get("/csv", [this](const http::Request&, http::Response& res) {
      res.set_data_version(version);
      res.headers().set("Content-Type", "text/csv");
      // The producer runs when the body is collected, not when the handler returns, so `streamed`
      // counts real runs of it. It refers to the fixture, so a reply must be drained before the
      // test ends.
      res.stream(200, [this](http::BodyWriter& out) {
        ++streamed;
        for (int i = 0; i < 2000; ++i) out.write("row," + std::to_string(i) + ",x\n");
      });
    });
  }

  // Runs one request through the router in process. A streaming reply comes back undrained;
  // collect_body is what runs its producer.
  http::Response get(std::string target, http::Headers headers = {}, std::string method = "GET") {
    auto req = http::Request::make(method, target, "HTTP/1.1", std::move(headers), "", "127.0.0.1");
    http::Response res;
    router.serve(*req, res);
    return res;
  }

  static http::Headers with(std::initializer_list<std::pair<const char*, std::string>> fields) {
    http::Headers h;
    for (const auto& [name, value] : fields) h.add(name, value);
    return h;
  }

  http::Router router;
  std::string version = "5-00000000000000aa";
  std::atomic<int> streamed{0};
};

TEST_F(ReplyEncodingTest, PlainRequestsKeepTheirBytes) {
  for (const char* target : {"/tagged", "/untagged", "/small", "/csv"}) {
    auto res = get(target);
    EXPECT_EQ(res.status(), 200) << target;
    EXPECT_FALSE(res.headers().has("Content-Encoding")) << target;
    // Vary is present even on uncoded replies, since a cache must know that another
    // Accept-Encoding could have brought other bytes.
    EXPECT_EQ(res.headers().get("Vary"), "Accept-Encoding") << target;
  }
  EXPECT_EQ(get("/tagged").body(), big_json());
  EXPECT_TRUE(get("/csv").streaming());
  // The tag is weak and opens with the data version. What follows differs by target and by coding,
  // which the 304 test below relies on.
  EXPECT_TRUE(get("/tagged").headers().get("ETag").starts_with("W/\"5-00000000000000aa-"));
  EXPECT_FALSE(get("/untagged").headers().has("ETag"));
}

TEST_F(ReplyEncodingTest, GzipWhenAcceptedAndWorthIt) {
  // A q of 0 refuses gzip outright, and a client that offers only br gets plain bytes.
  const struct {
    const char* target;
    const char* accept;
    bool coded;
  } cases[] = {
      {"/tagged", "gzip", true},     {"/tagged", "gzip;q=0", false}, {"/tagged", "br", false},
      {"/untagged", "gzip", true},   {"/small", "gzip", false},      {"/csv", "gzip, deflate", true},
      {"/failed", "gzip", true},  // an error reply is coded too, but never tagged
  };
  for (const auto& c : cases) {
    auto res = get(c.target, with({{"Accept-Encoding", c.accept}}));
    EXPECT_EQ(res.headers().get("Content-Encoding"), c.coded ? "gzip" : "") << c.target << " " << c.accept;
    EXPECT_EQ(res.headers().get("Vary"), "Accept-Encoding") << c.target;
    // Once decoded, a coded body must equal what a plain request for the same target gets. This
    // holds buffered and streamed replies to the same check, as collect_body takes either kind.
    const std::string body = collect_body(res);
    const std::string plain = collect_body(get(c.target));
    EXPECT_EQ(c.coded ? gunzip(body) : body, plain) << c.target << " " << c.accept;
  }
  EXPECT_FALSE(get("/failed", with({{"Accept-Encoding", "gzip"}})).headers().has("ETag"));
}

TEST_F(ReplyEncodingTest, IfNoneMatchAnswers304WhileTheVersionHolds) {
  const std::string plain_tag = get("/tagged").headers().get("ETag");
  const std::string gzip_tag = get("/tagged", with({{"Accept-Encoding", "gzip"}})).headers().get("ETag");
  EXPECT_NE(plain_tag, gzip_tag);

  // The 304 keeps what a cache needs to refresh its copy, the ETag and Vary, and drops the body
  // along with the header that describes it.
  auto same = get("/tagged", with({{"If-None-Match", plain_tag}}));
  EXPECT_EQ(same.status(), 304);
  EXPECT_TRUE(same.body().empty());
  EXPECT_FALSE(same.streaming());
  EXPECT_EQ(same.headers().get("ETag"), plain_tag);
  EXPECT_EQ(same.headers().get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(same.headers().has("Content-Type"));

  // If-None-Match may list several tags. The unknown "x" stands first, so the match has to be
  // found further along the list.
  auto coded = get("/tagged", with({{"If-None-Match", "\"x\", " + gzip_tag}, {"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(coded.status(), 304);
  EXPECT_FALSE(coded.headers().has("Content-Encoding"));
  EXPECT_EQ(get("/tagged", with({{"If-None-Match", "*"}})).status(), 304);
  // The plain reply's tag does not stand for the coded one.
  EXPECT_EQ(get("/tagged", with({{"If-None-Match", plain_tag}, {"Accept-Encoding", "gzip"}})).status(), 200);
  // Another target's tag, a POST, an untagged reply: never 304.
  EXPECT_EQ(get("/small", with({{"If-None-Match", plain_tag}})).status(), 200);
  EXPECT_EQ(get("/tagged", with({{"If-None-Match", "*"}}), "POST").status(), 200);
  EXPECT_FALSE(get("/tagged", {}, "POST").headers().has("ETag"));
  EXPECT_EQ(get("/untagged", with({{"If-None-Match", "*"}})).status(), 200);

  version = "6-00000000000000bb";  // a write
  // The body is the same as before, yet the tag is not: it follows the version and not the bytes,
  // so any write costs the client one full reply.
  auto stale = get("/tagged", with({{"If-None-Match", plain_tag}}));
  EXPECT_EQ(stale.status(), 200);
  EXPECT_EQ(stale.body(), big_json());
  EXPECT_NE(stale.headers().get("ETag"), plain_tag);
}

// A strong tag promises identical bytes, so the gzip form cannot share the handler's. The suffix
// goes inside the quotes, and each tag earns a 304 only on a request that would get that same
// form.
TEST_F(ReplyEncodingTest, AStrongTagOfCodedBytesIsAnother) {
  EXPECT_EQ(get("/page").headers().get("ETag"), "\"page-1\"");
  auto coded = get("/page", with({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(coded.headers().get("ETag"), "\"page-1-gzip\"");
  EXPECT_EQ(get("/page", with({{"If-None-Match", "\"page-1\""}})).status(), 304);
  EXPECT_EQ(get("/page", with({{"If-None-Match", "\"page-1-gzip\""}, {"Accept-Encoding", "gzip"}})).status(), 304);
  EXPECT_EQ(get("/page", with({{"If-None-Match", "\"page-1\""}, {"Accept-Encoding", "gzip"}})).status(), 200);
}

// `streamed` shows who did the work: 1 after the plain read, 2 after the first coded one, still 2
// for the repeat, and 3 once the version has changed.
TEST_F(ReplyEncodingTest, ACodedStreamIsKeptForItsVersion) {
  const auto gzip = with({{"Accept-Encoding", "gzip"}});
  const std::string plain = collect_body(get("/csv"));
  EXPECT_EQ(streamed, 1);
  auto first = get("/csv", gzip);
  EXPECT_TRUE(first.streaming());
  // Draining the first reply has to come before the repeat: the coded bytes come into being only
  // as the producer runs.
  EXPECT_EQ(gunzip(collect_body(first)), plain);
  EXPECT_EQ(streamed, 2);

  auto again = get("/csv", gzip);
  EXPECT_FALSE(again.streaming()) << "sent from what the first one kept";
  EXPECT_EQ(gunzip(again.body()), plain);
  EXPECT_EQ(again.headers().get("ETag"), first.headers().get("ETag"));

  version = "6-00000000000000bb";
  auto newer = get("/csv", gzip);
  EXPECT_TRUE(newer.streaming());
  EXPECT_EQ(gunzip(collect_body(newer)), plain);
  EXPECT_EQ(streamed, 3) << "the kept reply of the old version is not used";
}

}  // namespace
}  // namespace nd::middleware
