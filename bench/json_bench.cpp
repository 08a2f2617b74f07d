// Micro-benchmarks of the JSON writer: one page of search results (20
// listings with their record and seller) as the search route writes it, and
// the two primitives underneath, number_text and append_string.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/timestamp.hpp"
#include "json/writer.hpp"
#include "models/json.hpp"
#include "models/models.hpp"

namespace {

using nd::models::Listing;

// A page shaped like the ones the data set produces.
std::vector<Listing> make_page() {
  const auto when = nd::Timestamp::from_unix_nanos(1'765'000'000'123'456'000, 3600);
  std::vector<Listing> page;
  for (int i = 0; i < 20; ++i) {
    Listing l;
    l.ID = 40000 + i;
    l.SellerID = 17 + i;
    l.Seller = {.ID = l.SellerID, .Name = "Seller17Sounds", .Currency = "EUR", .CreatedAt = when, .UpdatedAt = when};
    l.RecordID = 9000 + i;
    l.Record.ID = l.RecordID;
    l.Record.DiscogsID = std::to_string(1234567 + i);
    l.Record.Artist = "The Velvet Rivers & Sparrows " + std::to_string(i);
    l.Record.Title = "Album <Live> Sessions, Vol. " + std::to_string(i);
    l.Record.Format = "LP, Album";
    l.Record.Label = "Blue Note";
    l.Record.Catno = "CAT-" + std::to_string(i);
    l.Record.Wants = 1500 + i;
    l.Record.Haves = 2300 + i;
    l.Record.Added = when;
    l.Record.Genres.emplace(std::vector<std::string>{"Jazz"});
    l.Record.Styles.emplace(std::vector<std::string>{"Hard Bop", "Modal"});
    l.Record.SuggestedPrice = "24.99";
    l.Record.Year = 1958 + i;
    l.Record.CreatedAt = when;
    l.Record.UpdatedAt = when;
    l.RecordPrice = 12.5 + i * 0.37;
    l.MediaCondition = "Very Good Plus (VG+)";
    l.Score = 71.25 + i;
    l.Evaluated = i % 3 == 0;
    l.CreatedAt = when;
    l.UpdatedAt = when;
    page.push_back(std::move(l));
  }
  return page;
}

// The search route's reply: count, next, previous and the page.
void BM_SearchPage(benchmark::State& state) {
  const std::vector<Listing> page = make_page();
  std::size_t bytes = 0;
  for (auto _ : state) {
    nd::json::Writer w;
    w.begin_object();
    w.member("count", std::int64_t{50000});
    w.member("next", std::optional<std::int64_t>{2});
    w.member("previous", std::optional<std::int64_t>{});
    w.key("results");
    nd::models::write_json(w, page);
    w.end_object();
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SearchPage);

// Prices, scores and the odd extreme value.
void BM_NumberText(benchmark::State& state) {
  const double values[] = {12.5, 71.25, 0.1, 24.99, 1958, 3.141592653589793, 1e21, 1.5e-7};
  for (auto _ : state) {
    for (double v : values) benchmark::DoNotOptimize(nd::json::number_text(v));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(values)));
}
BENCHMARK(BM_NumberText);

// A text of 64 bytes of each kind: plain ASCII, ASCII needing escapes,
// valid multi-byte UTF-8 and invalid UTF-8 (replaced by U+FFFD).
void BM_AppendString(benchmark::State& state, int kind) {
  static const std::string kinds[] = {
      std::string(64, 'a'),
      [] {
        std::string s;
        while (s.size() < 64) s += "<a href=\"x\">&\n";
        return s.substr(0, 64);
      }(),
      [] {
        std::string s;
        while (s.size() < 64) s += "Sigur R\xc3\xb3s \xe2\x80\x94 ";
        return s.substr(0, 64);
      }(),
      [] {
        std::string s;
        while (s.size() < 64) s += "bad \xff\xfe byte ";
        return s.substr(0, 64);
      }(),
  };
  const std::string& text = kinds[kind];
  std::string out;
  for (auto _ : state) {
    out.clear();
    nd::json::append_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_AppendString, ascii, 0);
BENCHMARK_CAPTURE(BM_AppendString, escaped, 1);
BENCHMARK_CAPTURE(BM_AppendString, utf8, 2);
BENCHMARK_CAPTURE(BM_AppendString, invalid_utf8, 3);

}  // namespace

BENCHMARK_MAIN();
