/*
 * Checks the metrics registry from recording to the scraped text. Families are obtained by name
 * from a Registry, a set of label values picks one series in a family, and scrape() prints the
 * result together with what collectors add. The last test feeds HttpMetrics through the observer
 * calls for started and finished requests, then reads the counts back from the same registry.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "metrics/exposition.hpp"
#include "metrics/http_metrics.hpp"
#include "metrics/registry.hpp"

namespace nd::metrics {
namespace {

TEST(Exposition, EscapesLabelValuesAndHelpText) {
  struct Case {
    std::string in, label, help;
  };
  // The third row is where the two functions differ: a double quote is escaped in a label value,
  // which is printed between quotes, but left alone in help text.
  const std::vector<Case> cases = {
      {"plain /a/:b", "plain /a/:b", "plain /a/:b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_label_value(c.in), c.label) << c.in;
    EXPECT_EQ(escape_help(c.in), c.help) << c.in;
  }
}

TEST(Exposition, FormatsValues) {
  EXPECT_EQ(format_value(0), "0");
  EXPECT_EQ(format_value(42), "42");
  EXPECT_EQ(format_value(-3), "-3");
  EXPECT_EQ(format_value(0.25), "0.25");
  EXPECT_EQ(format_value(1e300), "1e+300");
  EXPECT_EQ(format_value(1.0 / 0.0), "+Inf");
  EXPECT_EQ(format_value(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(format_value(0.0 / 0.0), "NaN");
}

TEST(Exposition, WritesFamiliesWithHelpTypeAndEscapedLabels) {
  Registry registry;
  auto& requests = registry.counter("app_requests_total", "Requests\nserved.", {"route", "method"});
  // Label values are matched to label names by position, so the path is the route and GET the
  // method.
  requests.with({"/a/\"x\"\\", "GET"}).inc(3);
  requests.with({"/b", "POST"}).inc();
  registry.gauge("app_in_flight", "Now.").with({}).add(2);
  // A collector writes its own family straight into the scrape, and its output is expected after
  // the registered families.
  registry.add_collector([](TextWriter& w) { w.gauge("app_collected", "From elsewhere.", 7.5); });

  EXPECT_EQ(registry.scrape(),
            "# HELP app_requests_total Requests\\nserved.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/a/\\\"x\\\"\\\\\",method=\"GET\"} 3\n"
            "app_requests_total{route=\"/b\",method=\"POST\"} 1\n"
            "# HELP app_in_flight Now.\n"
            "# TYPE app_in_flight gauge\n"
            "app_in_flight 2\n"
            "# HELP app_collected From elsewhere.\n"
            "# TYPE app_collected gauge\n"
            "app_collected 7.5\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry registry;
  // The bounds are given out of order and must be printed ascending. Of the six values, 0.05 and
  // 0.1 fall under 0.1 (2), 0.3 brings the 0.5 bucket to 3, 0.7 and 0.9 bring the 1 bucket to 5,
  // and 5.0 is counted only under +Inf (6). The sum is 7.05.
  auto& h = registry.histogram("app_seconds", "Latency.", {"route"}, {0.1, 1, 0.5}).with({"/x"});
  // On a bound counts in that bucket (le is "less or equal").
  for (double v : {0.05, 0.1, 0.3, 0.7, 0.9, 5.0}) h.observe(v);

  EXPECT_EQ(registry.scrape(),
            "# HELP app_seconds Latency.\n"
            "# TYPE app_seconds histogram\n"
            "app_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"
            "app_seconds_bucket{route=\"/x\",le=\"0.5\"} 3\n"
            "app_seconds_bucket{route=\"/x\",le=\"1\"} 5\n"
            "app_seconds_bucket{route=\"/x\",le=\"+Inf\"} 6\n"
            "app_seconds_sum{route=\"/x\"} 7.05\n"
            "app_seconds_count{route=\"/x\"} 6\n");
}

// Asking again for a known name returns the existing family and ignores the new help text. Asking
// for it as another type, or passing the wrong number of label values, throws std::logic_error.
TEST(Registry, SameNameGivesTheSameFamilyAndSeries) {
  Registry registry;
  auto& a = registry.counter("app_total", "A.", {"k"});
  auto& b = registry.counter("app_total", "ignored", {"k"});
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(&a.with({"v"}), &b.with({"v"}));
  EXPECT_THROW(registry.gauge("app_total", "A gauge now."), std::logic_error);
  EXPECT_THROW(a.with({"v", "extra"}), std::logic_error);
}

TEST(Registry, CountsFromManyThreadsWithoutLoss) {
  Registry registry;
  // The series are looked up once and shared by reference, so the threads contend on the
  // increments themselves and not on the lookup.
  Counter& c = registry.counter("app_total", "A.").with({});
  Histogram& h = registry.histogram("app_seconds", "B.", {}, {1}).with({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.inc();
        // 2 is above the only bound, 1, so each observation lands in the last bucket. Four threads
        // of 10000 give 40000 observations and a sum of 80000.
        h.observe(2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 40000u);
  EXPECT_EQ(h.bucket_counts().back(), 40000u);
  EXPECT_DOUBLE_EQ(h.sum(), 80000.0);
}

// Series are labelled with the route as registered, unmatched requests
// share one label, and each status lands in its class.
TEST(HttpMetrics, LabelsByRoutePatternAndStatusClass) {
  Registry registry;
  HttpMetrics observer(registry);
  http::Router router;
  router.get("/records/seller/:seller/", [](const http::Request&, http::Response&) {});
  router.set_observer(&observer);  // told of routes added before
  router.post("/data/:seller", [](const http::Request&, http::Response&) {});

  observer.request_started();
  // The first argument is the index of the route in order of registration: 0 is the GET route
  // added before the observer was set, 1 the POST route added after it.
  observer.request_finished(0, "GET", 200, std::chrono::milliseconds(3));
  observer.request_started();
  observer.request_finished(1, "POST", 503, std::chrono::milliseconds(700));
  observer.request_started();
  // A method such as BREW is expected under "other", so a client cannot create new series by
  // making up method names.
  observer.request_finished(http::RequestObserver::kUnmatched, "BREW", 404, std::chrono::milliseconds(1));

  // These lookups find the families HttpMetrics has already registered, so the empty help text,
  // and the empty bounds for the histogram below, have no effect.
  auto& requests = registry.counter("needledrop_http_requests_total", "", {"route", "method", "status"});
  EXPECT_EQ(requests.with({"/records/seller/:seller/", "GET", "2xx"}).value(), 1u);
  EXPECT_EQ(requests.with({"/data/:seller", "POST", "5xx"}).value(), 1u);
  EXPECT_EQ(requests.with({"unmatched", "other", "4xx"}).value(), 1u);
  // Three requests started and three finished, so the gauge is back at zero.
  EXPECT_EQ(registry.gauge("needledrop_http_requests_in_flight", "").with({}).value(), 0);
  auto& latency = registry.histogram("needledrop_http_request_duration_seconds", "", {"route", "method"}, {});
  // bucket_counts() gives the count of each bucket alone, unlike the cumulative scrape: the single
  // 700 ms request shows up in one of the twelve entries and not in those after it.
  EXPECT_EQ(latency.with({"/data/:seller", "POST"}).bucket_counts(),
            (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace nd::metrics
