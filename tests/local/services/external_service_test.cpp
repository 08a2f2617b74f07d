// The analysis services client against a fake of both services on
// 127.0.0.1: where each call goes, what it sends, and how it reads replies
// and failures.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/json/parse.hpp>

#include "config/config.hpp"
#include "services/external_service.hpp"
#include "support/fake_analysis_services.hpp"

namespace nd::services {
namespace {

using test::FakeAnalysisServices;

// Starts from the defaults and replaces just the two service URLs, so a test can point each
// service at its own base path and see which one a call used.
std::shared_ptr<const config::Config> configFor(std::string scraperURL, std::string recommenderURL) {
  auto cfg = std::make_shared<config::Config>(config::defaults());
  cfg->External.ScraperServiceURL = std::move(scraperURL);
  cfg->External.RecommenderServiceURL = std::move(recommenderURL);
  return cfg;
}

std::string text(const boost::json::object& obj, std::string_view key) {
  return std::string(obj.at(key).as_string());
}

// One fake serves the whole suite, and its replies and request log are shared state. SetUp clears
// both before each test, so a test must program its replies itself and can count requests from
// zero.
class ExternalServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeAnalysisServices(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  static FakeAnalysisServices& fake() { return *fake_; }
  // Both base URLs are the same fake here, so calls are told apart by path alone. Only a test that
  // cares about the base URLs, or needs a dead port, builds its own config.
  static std::shared_ptr<ExternalService> client(std::chrono::milliseconds timeout = kExchangeTimeout) {
    return NewExternalService(configFor(fake_->url(), fake_->url()), timeout);
  }

 private:
  static FakeAnalysisServices* fake_;
};

FakeAnalysisServices* ExternalServiceTest::fake_ = nullptr;

TEST_F(ExternalServiceTest, EachCallPostsItsBodyToItsServiceAndReadsTheReply) {
  fake().reply_json("scrape", 200, boost::json::parse(R"({"success":true,"message":"queued"})"));
  fake().reply_json("predict", 200, boost::json::parse(R"({"predictions":[{"id":7,"prediction":true,"probability":0.5}]})"));
  fake().reply_json("train", 200, boost::json::parse(R"({"success":true,"accuracy":0.9})"));
  fake().reply_json("thermodynamic", 200, boost::json::parse(R"({"success":true,"listing_id":7,"breakdown":{}})"));
  // The base URLs are used as given: a trailing slash doubles the slash.
  auto service = NewExternalService(configFor(fake().url() + "/scraper", fake().url() + "/recommender/"));

  auto scraped = service->TriggerScraper("Vinyl&Co");
  ASSERT_TRUE(scraped) << scraped.error().message();
  EXPECT_EQ(scraped->Message, "queued");
  auto predicted = service->GetRecommendations({7, 3});
  ASSERT_TRUE(predicted) << predicted.error().message();
  ASSERT_EQ(predicted->Predictions.size(), 1u);
  EXPECT_EQ(predicted->Predictions[0].ID, 7);
  // Two empty lists go out as null, not as [], which the third expected body below checks.
  auto trained = service->TrainModel({}, {});
  ASSERT_TRUE(trained) << trained.error().message();
  EXPECT_EQ(trained->Accuracy, 0.9);
  auto selected = service->GetThermodynamicSelection(false);
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_EQ(selected->ListingID, 7);

  auto received = fake().requests();
  // This must stop the test on a mismatch, because the loop indexes the four expected entries by
  // the position of the received request. Arrival order equals call order, since each call waits
  // for its reply.
  ASSERT_EQ(received.size(), 4u);
  const struct {
    const char* path;
    const char* body;
  } expected[] = {
      {"/scraper/scrape", R"({"seller_name":"Vinyl\u0026Co"})"},
      {"/recommender//predict", R"({"listing_ids":[7,3]})"},
      {"/recommender//train", R"({"listing_ids":null,"keeper_ids":null})"},
      {"/recommender//thermodynamic", R"({"force_refresh":false})"},
  };
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(text(received[i], "method"), "POST");
    EXPECT_EQ(text(received[i], "path"), expected[i].path);
    EXPECT_EQ(text(received[i], "body"), expected[i].body);
    const auto& headers = received[i].at("headers").as_object();
    EXPECT_EQ(text(headers, "content-type"), "application/json");
    EXPECT_FALSE(headers.contains("authorization"));
  }
}

// Two requests with the same client port came over one TCP connection; a second connection would
// normally get another ephemeral port.
TEST_F(ExternalServiceTest, ReusesTheConnectionBetweenCalls) {
  fake().reply_json("thermodynamic", 200, boost::json::parse(R"({"success":false})"));
  auto service = client();
  // The assertion looks at the call's result, not at the reply's Success field, so a decoded
  // {"success":false} still passes.
  ASSERT_TRUE(service->GetThermodynamicSelection(true));
  ASSERT_TRUE(service->GetThermodynamicSelection(true));
  auto received = fake().requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].at("client_port"), received[1].at("client_port"));
}

// The status code does not decide the outcome. If the body decodes, the call yields a value, and
// the service's own failure is read from Success and Error, here for a 500 and a 503.
TEST_F(ExternalServiceTest, AnErrorStatusWithAJsonBodyIsAnOrdinaryReply) {
  fake().reply_json("thermodynamic", 500, boost::json::parse(R"({"success":false,"error":"no candidates"})"));
  fake().reply_json("scrape", 503, boost::json::parse(R"({"success":false,"error":"busy"})"));
  auto service = client();

  auto selected = service->GetThermodynamicSelection(true);
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_FALSE(selected->Success);
  EXPECT_EQ(selected->Error, "no candidates");
  auto scraped = service->TriggerScraper("x");
  ASSERT_TRUE(scraped) << scraped.error().message();
  EXPECT_EQ(scraped->Error, "busy");
}

// Three ways for a body not to decode: HTML, a number of the wrong form and an empty body. Each
// arrives over a working connection, so the message must speak of decoding and not of calling the
// service.
TEST_F(ExternalServiceTest, AReplyThatDoesNotDecodeFails) {
  fake().reply_raw("predict", 404, "<html><body>Not Found</body></html>", "text/html");
  // 12.0 is a whole number but is written as a JSON double, and the decoder refuses it for an
  // integer field. The error then names that field, listing_id.
  fake().reply_json("thermodynamic", 200, boost::json::parse(R"({"success":true,"listing_id":12.0})"));
  fake().reply_raw("train", 200, "", "application/json");
  auto service = client();

  auto predicted = service->GetRecommendations({1});
  ASSERT_FALSE(predicted);
  EXPECT_TRUE(predicted.error().message().starts_with("failed to decode response: ")) << predicted.error().message();
  auto selected = service->GetThermodynamicSelection(false);
  ASSERT_FALSE(selected);
  EXPECT_TRUE(selected.error().message().starts_with("failed to decode response: listing_id"))
      << selected.error().message();
  auto trained = service->TrainModel({1}, {1});
  ASSERT_FALSE(trained);
  EXPECT_TRUE(trained.error().message().starts_with("failed to decode response: ")) << trained.error().message();
}

TEST_F(ExternalServiceTest, NoServiceNamesTheCallThatFailed) {
  // Port 9 (discard) has nothing listening here.
  auto service = NewExternalService(configFor("http://127.0.0.1:9", "http://127.0.0.1:9"));
  // All four calls run before the first assertion, so the checks below only compare results.
  auto scraped = service->TriggerScraper("x");
  auto predicted = service->GetRecommendations({});
  auto trained = service->TrainModel({}, {});
  auto selected = service->GetThermodynamicSelection(true);
  ASSERT_FALSE(scraped);
  ASSERT_FALSE(predicted);
  ASSERT_FALSE(trained);
  ASSERT_FALSE(selected);
  // The scraper message is checked as far as the method and full URL; the others only up to their
  // service name.
  EXPECT_TRUE(scraped.error().message().starts_with(R"(failed to call scraper service: Post "http://127.0.0.1:9/scrape": )"))
      << scraped.error().message();
  EXPECT_TRUE(predicted.error().message().starts_with("failed to call recommendation service: "));
  EXPECT_TRUE(trained.error().message().starts_with("failed to call recommendation service: "));
  // The thermodynamic call uses the recommender's base URL but has its own wording, so a log tells
  // it from the predict and train calls.
  EXPECT_TRUE(selected.error().message().starts_with("failed to call thermodynamic service: "));
  ASSERT_NE(selected.error().cause(), nullptr);  // the transport error stays attached
}

// The fake holds its reply for 5 seconds while the client allows 300 ms, a gap wide enough that a
// slow machine does not blur the result. The reply itself is valid, so only the time limit can
// make the call fail.
TEST_F(ExternalServiceTest, AServiceSlowerThanTheTimeLimitFails) {
  fake().reply_json("thermodynamic", 200, boost::json::parse(R"({"success":true,"listing_id":1})"), 5.0);
  auto service = client(std::chrono::milliseconds(300));
  auto selected = service->GetThermodynamicSelection(false);
  ASSERT_FALSE(selected);
  // The timeout kind must survive the added "failed to call" prefix, so that callers can test for
  // it without reading the text.
  EXPECT_TRUE(selected.error().is(ErrorKind::timeout)) << selected.error().message();
  EXPECT_TRUE(selected.error().message().starts_with("failed to call thermodynamic service: "))
      << selected.error().message();
}

}  // namespace
}  // namespace nd::services
