// The listing browser end to end in-process, against a throwaway database
// loaded with bench/dataset.sql (200000 listings):
//
//   Sql/<case>      the statements one search runs (count, page, the two
//                   preloads), replayed as they are through the database
//                   layer: the database's own speed plus the pool and the
//                   statement log
//   Query/<case>    the same search through the query builder, rows
//                   mapped into records (no JSON)
//   Handler/<case>  Handler::SearchListings on a parsed request, reply
//                   JSON written
//   ExportCsv       Handler::ExportListingsCsv, the newest 5000 listings,
//                   the streamed body produced into a byte counter; reports
//                   the process's RSS before the first export and its peak
//                   RSS over all of them
//
// Times are wall-clock: most of the work happens in the database server.
//
// Handler minus Sql is what the server adds over the database for a search.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_database.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "handlers/search_query.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/models.hpp"

namespace {

using nd::database::DB;
using nd::database::Rows;
using nd::database::Statement;
using nd::models::Listing;

struct SearchCase {
  const char* name;
  const char* target;
};

// From the cheapest (no filter, score order) to the most selective.
constexpr SearchCase kCases[] = {
    {"default", "/search/results/"},
    {"text_price_sort", "/search/results/?q=velvet&sort=price_asc"},
    {"filters_page3",
     "/search/results/?genre_style=jazz&min_year=1960&max_year=1975&condition=very+good+plus+(vg%2B)&page=3"},
    {"seller_year_sort", "/search/results/?seller=seller17&sort=year_desc"},
};

std::shared_ptr<DB> g_db;
std::shared_ptr<nd::handlers::Handler> g_handler;

nd::http::Request make_request(const char* target) {
  auto req = nd::http::Request::make("GET", target, "HTTP/1.1", {}, "", "127.0.0.1");
  if (!req) throw std::runtime_error("bad target " + std::string(target) + ": " + req.error().message());
  return std::move(*req);
}

// Runs statements on the pool like the DB and keeps a copy of each.
class RecordingSession final : public nd::database::Session {
 public:
  explicit RecordingSession(DB& db) : db_(db) {}
  nd::Result<Rows> run(const Statement& statement) override {
    statements.push_back(statement);
    return db_.run(statement);
  }
  std::vector<nd::Result<Rows>> batch(const std::vector<Statement>& batched) override {
    statements.insert(statements.end(), batched.begin(), batched.end());
    return db_.batch(batched);
  }
  std::vector<Statement> statements;

 private:
  DB& db_;
};

// The handler's search, minus the reply.
bool run_search_query(nd::database::Session& session, const nd::handlers::SearchParams& params) {
  auto query = nd::models::search_listings(session, params.filters);
  auto count = query.count();
  if (!count) return false;
  nd::models::SearchPage page(session, params.filters, nd::handlers::kSearchPageSize,
                              nd::handlers::page_offset(params.page));
  auto statement = page.statement(*count);
  if (!statement) return true;
  if (!*statement) return false;
  return page.from(session.run(**statement)).has_value();
}

void BM_Sql(benchmark::State& state, SearchCase c) {
  const auto params = nd::handlers::parse_search_params(make_request(c.target));
  RecordingSession recorder(*g_db);
  if (!run_search_query(recorder, params)) return state.SkipWithError("search failed");
  for (auto _ : state) {
    for (const Statement& st : recorder.statements) {
      auto rows = g_db->run(st);
      if (!rows) return state.SkipWithError(rows.error().message().c_str());
      benchmark::DoNotOptimize(rows->affected());
    }
  }
  state.counters["statements"] = static_cast<double>(recorder.statements.size());
}

void BM_Query(benchmark::State& state, SearchCase c) {
  const auto params = nd::handlers::parse_search_params(make_request(c.target));
  for (auto _ : state) {
    if (!run_search_query(*g_db, params)) return state.SkipWithError("search failed");
  }
}

void BM_Handler(benchmark::State& state, SearchCase c) {
  const nd::http::Request req = make_request(c.target);
  std::size_t bytes = 0;
  for (auto _ : state) {
    nd::http::Response res;
    g_handler->SearchListings(req, res);
    if (res.status() != 200 || !res.errors().empty()) return state.SkipWithError("search did not answer 200");
    bytes = res.body().size();
    benchmark::DoNotOptimize(res.body().data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The response stream of the export, counted and thrown away.
class CountingBody final : public nd::http::BodyWriter {
 public:
  bool write(std::string_view piece) override {
    bytes += piece.size();
    return true;
  }
  std::size_t bytes = 0;
};

// A figure of /proc/self/status ("VmRSS", "VmHWM") in MiB.
double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;  // the kernel reports kB
    }
  }
  return 0;
}

// Sets the peak RSS (VmHWM) back to the current RSS, so that the next
// reading is the peak of what ran in between.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ExportCsv(benchmark::State& state) {
  const nd::http::Request req = make_request("/export-listings");
  // Taken before the first run only: freed memory stays in the allocator,
  // so a later baseline would already hold the previous export.
  static const double rss_before = [] {
    reset_peak_rss();
    return status_mib("VmRSS");
  }();
  std::size_t bytes = 0;
  for (auto _ : state) {
    nd::http::Response res;
    g_handler->ExportListingsCsv(req, res);
    if (!res.streaming()) return state.SkipWithError("export did not stream");
    CountingBody body;
    res.producer()(body);
    bytes = body.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["csv_bytes"] = static_cast<double>(bytes);
  state.counters["rss_before_MiB"] = rss_before;
  state.counters["peak_rss_MiB"] = status_mib("VmHWM");
}

void register_all() {
  for (const SearchCase& c : kCases) {
    benchmark::RegisterBenchmark((std::string("Sql/") + c.name).c_str(), BM_Sql, c)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Query/") + c.name).c_str(), BM_Query, c)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Handler/") + c.name).c_str(), BM_Handler, c)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RegisterBenchmark("ExportCsv", BM_ExportCsv)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nd::bench::silence_statement_log();
  try {
    std::cerr << "loading the data set into a throwaway database..." << std::endl;
    auto database = nd::bench::dataset_database();
    g_db = database->handle();
    // Built directly rather than with handlers::New: the routes measured
    // need only the database, and keep the plain statements (New would read
    // the schema features).
    g_handler = std::make_shared<nd::handlers::Handler>();
    g_handler->db = g_db;
    g_handler->config = nd::config::Load();
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_handler.reset();
    g_db.reset();
  } catch (const std::exception& e) {
    std::cerr << "search_bench: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
