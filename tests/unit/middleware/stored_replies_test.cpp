// Replies kept while the data version holds, through the router as the
// server chains them: sent again without the handler while the version
// read before them is the kept one, and only then.

#include <atomic>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "middleware/reply_encoding.hpp"
#include "middleware/stored_replies.hpp"
#include "support/gunzip.hpp"

namespace nd::middleware {
namespace {

std::string rows(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "row," + std::to_string(i) + ",x\n";
  return s;
}

class StoredRepliesTest : public ::testing::Test {
 protected:
  explicit StoredRepliesTest(std::size_t budget = 1u << 20)
      : stored(budget, [this]() -> std::optional<std::string> {
          ++version_reads;
          return version;
        }) {
    router.set_access_log([](std::string_view) {});
    // An outer middleware whose header depends on the request, as CORS's.
    router.use([](const http::Request& req, http::Response& res, const http::Next& next) {
      if (!req.header("Origin").empty()) res.headers().set("Access-Control-Allow-Origin", req.header("Origin"));
      next();
    });
    router.use(reply_encoding());
    router.use(stored.middleware());
    router.get("/tagged", [this](const http::Request& req, http::Response& res) {
      ++handled;
      res.headers().set("X-Answer", std::to_string(handled));
      // With no version to read, the handler's own read finds none either.
      res.set_data_version(data_of_handler ? *data_of_handler : version.value_or(""));
      res.json(200, "{\"q\":\"" + req.query("q") + "\",\"n\":" + std::to_string(handled) + "}");
    });
    router.get("/untagged", [this](const http::Request&, http::Response& res) {
      ++handled;
      res.json(200, "{}");
    });
    router.get("/failed", [this](const http::Request&, http::Response& res) {
      ++handled;
      res.set_data_version(*version);
      res.json(500, "{}");
    });
    router.post("/tagged", [this](const http::Request&, http::Response& res) {
      ++handled;
      res.set_data_version(*version);
      res.json(200, "{}");
    });
    router.get("/csv", [this](const http::Request&, http::Response& res) {
      ++handled;
      res.set_data_version(*version);
      res.headers().set("Content-Type", "text/csv");
      res.headers().set("Content-Disposition", "attachment; filename=x.csv");
      res.stream(200, [n = csv_rows](http::BodyWriter& out) { out.write(rows(n)); }, 4096);
    });
  }

  http::Response get(std::string target, http::Headers headers = {}, std::string method = "GET") {
    auto req = http::Request::make(method, target, "HTTP/1.1", std::move(headers), "", "127.0.0.1");
    http::Response res;
    router.serve(*req, res);
    return res;
  }

  std::optional<std::string> version = "5-00000000000000aa";
  std::optional<std::string> data_of_handler;  // a version other than the current one
  int handled = 0;
  int version_reads = 0;
  int csv_rows = 100;
  StoredReplies stored;
  http::Router router;
};

TEST_F(StoredRepliesTest, AReplyIsSentAgainWhileItsVersionHolds) {
  const auto first = get("/tagged?q=a");
  EXPECT_EQ(first.body(), R"({"q":"a","n":1})");
  EXPECT_EQ(version_reads, 0) << "nothing kept yet, so no version is read";

  const auto again = get("/tagged?q=a");
  EXPECT_EQ(handled, 1) << "the handler did not run";
  EXPECT_EQ(version_reads, 1);
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(again.body(), first.body());
  EXPECT_EQ(again.headers().get("X-Answer"), "1");
  EXPECT_EQ(again.headers().get("Content-Type"), first.headers().get("Content-Type"));
  EXPECT_EQ(again.headers().get("ETag"), first.headers().get("ETag"));
  EXPECT_EQ(stored.hits(), 1u);

  EXPECT_EQ(get("/tagged?q=b").body(), R"({"q":"b","n":2})") << "another target is another reply";

  version = "6-00000000000000bb";  // a write
  EXPECT_EQ(get("/tagged?q=a").body(), R"({"q":"a","n":3})");
  EXPECT_EQ(stored.misses(), 1u);
  EXPECT_EQ(get("/tagged?q=a").body(), R"({"q":"a","n":3})") << "the newer reply is kept";
  EXPECT_EQ(handled, 3);

  version = std::nullopt;  // the version cannot be read
  EXPECT_EQ(get("/tagged?q=a").body(), R"({"q":"a","n":4})");
}

// Kept under the version the handler read before its data: a reply built
// while a write landed is kept under the older version, which never comes
// back, so it is never sent again.
TEST_F(StoredRepliesTest, AReplyOfAnOlderVersionIsNeverSentAgain) {
  data_of_handler = "5-00000000000000aa";
  version = "6-00000000000000bb";
  get("/tagged?q=a");
  EXPECT_EQ(get("/tagged?q=a").headers().get("X-Answer"), "2");
  EXPECT_EQ(stored.hits(), 0u);
}

TEST_F(StoredRepliesTest, OnlyAGetsTaggedSuccessIsKept) {
  for (const char* target : {"/untagged", "/failed"}) {
    get(target);
    get(target);
  }
  get("/tagged", {}, "POST");
  get("/tagged", {}, "POST");
  EXPECT_EQ(handled, 6);
  EXPECT_EQ(stored.bytes(), 0u);
  EXPECT_EQ(version_reads, 0);
}

TEST_F(StoredRepliesTest, TheOuterMiddlewaresHeadersAreTheNewRequests) {
  http::Headers from_a, from_b;
  from_a.add("Origin", "http://a.example");
  from_b.add("Origin", "http://b.example");
  get("/tagged", from_a);
  const auto again = get("/tagged", from_b);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(again.headers().get_all("Access-Control-Allow-Origin"), std::vector<std::string>{"http://b.example"});
  EXPECT_FALSE(get("/tagged").headers().has("Access-Control-Allow-Origin"));
}

TEST_F(StoredRepliesTest, AStreamIsKeptAndSentAgainAsAStream) {
  const auto first = get("/csv");
  const std::string plain = collect_body(first);
  const auto again = get("/csv");
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(again.streaming());
  EXPECT_EQ(again.gather_bytes(), 4096u);
  EXPECT_EQ(collect_body(again), plain);
  EXPECT_EQ(again.headers().get("Content-Disposition"), "attachment; filename=x.csv");

  // Coded by the outer middleware from the kept plain reply.
  http::Headers gzip;
  gzip.add("Accept-Encoding", "gzip");
  const auto coded = get("/csv", gzip);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(test::gunzip(collect_body(coded)), plain);
}

TEST_F(StoredRepliesTest, AStreamTheClientLeftIsNotKept) {
  struct Gone final : http::BodyWriter {
    bool write(std::string_view) override { return false; }
  } gone;
  get("/csv").producer()(gone);
  get("/csv");
  EXPECT_EQ(handled, 2);
}

// Within the byte budget: a reply over an eighth of it is not kept, and the
// least recently used go first.
class StoredRepliesBudget : public StoredRepliesTest {
 protected:
  StoredRepliesBudget() : StoredRepliesTest(16 * 1024) {}
};

TEST_F(StoredRepliesBudget, KeepsWithinItsBudgetLeastRecentlyUsedFirstOut) {
  csv_rows = 1000;  // about 11 KB: over an eighth
  collect_body(get("/csv"));
  collect_body(get("/csv"));
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(stored.bytes(), 0u);

  for (int i = 0; i < 200; ++i) get("/tagged?q=" + std::to_string(i));
  EXPECT_LE(stored.bytes(), 16u * 1024);
  EXPECT_GT(stored.bytes(), 8u * 1024);
  const int before = handled;
  get("/tagged?q=199");
  EXPECT_EQ(handled, before) << "the newest is kept";
  get("/tagged?q=0");
  EXPECT_EQ(handled, before + 1) << "the oldest went";
}

TEST(StoredRepliesOff, ABudgetOfZeroKeepsNothingAndReadsNoVersion) {
  int reads = 0;
  StoredReplies stored(0, [&]() -> std::optional<std::string> {
    ++reads;
    return "1-0000000000000001";
  });
  http::Router router;
  router.set_access_log([](std::string_view) {});
  router.use(stored.middleware());
  int handled = 0;
  router.get("/tagged", [&](const http::Request&, http::Response& res) {
    ++handled;
    res.set_data_version("1-0000000000000001");
    res.json(200, "{}");
  });
  for (int i = 0; i < 2; ++i) {
    auto req = http::Request::make("GET", "/tagged", "HTTP/1.1", {}, "", "127.0.0.1");
    http::Response res;
    router.serve(*req, res);
  }
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace nd::middleware
