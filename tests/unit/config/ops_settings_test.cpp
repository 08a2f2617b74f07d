/*
 * Checks how environment variables become operational, backend and state settings, and how a
 * filled-in Config is listed with its secrets masked. The loading tests first set variables
 * through a scoped guard, then call a loader and compare the resulting fields, so a guard has to
 * be built before the load and still be alive during it. The environment belongs to the whole
 * process, which is why each guard puts the old value back. The listing test fills a Config by
 * hand instead.
 */
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/backend_settings.hpp"
#include "config/config.hpp"
#include "config/effective_settings.hpp"
#include "config/ops_settings.hpp"
#include "config/state_settings.hpp"

namespace nd::config {
namespace {

// Sets one variable for the test's length and restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  // Stays empty when the variable did not exist, so the destructor removes it instead of leaving
  // an empty value behind.
  std::optional<std::string> old_;
};

TEST(OpsSettings, ReadsPositiveNumbersAndKeepsDefaultsOtherwise) {
  struct Case {
    const char* value;
    long long readiness_ms;
  };
  const Case cases[] = {{nullptr, 1000}, {"", 1000}, {"250", 250}, {"0", 1000}, {"-5", 1000},
                        {"1s", 1000},    {"abc", 1000}, {" 300", 1000}};
  for (const auto& c : cases) {
    ScopedEnv readiness("READINESS_DB_TIMEOUT_MS", c.value);
    ScopedEnv keep("CRAWL_PROGRESS_KEEP_SECONDS", c.value);
    auto s = load_ops_settings();
    EXPECT_EQ(s.ReadinessTimeout.count(), c.readiness_ms) << (c.value ? c.value : "(unset)");
    // Both variables get the same text, and 1000 in the table doubles as the mark for "default
    // taken", which is 600 here. So "250" expects 250 twice, while "1s" expects 1000 and 600.
    EXPECT_EQ(s.CrawlProgressKeep.count(), c.readiness_ms == 1000 ? 600 : c.readiness_ms);
  }
}

// Empty or unreadable leaves the database's own configuration; a number up
// to PostgreSQL's own bound sets it (0 too: no parallel plans).
TEST(BackendSettings, ParallelWorkersAreSetOnlyByAReadableNumber) {
  // 4294967296 is 2 to the power of 32: cut down to 32 bits before the range check it would turn
  // into 0, which is a valid setting.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},      {"0", 0},           {"4", 4},
      {"1024", 1024},          {"1025", std::nullopt},  {"-1", std::nullopt}, {"two", std::nullopt},
      {"4294967296", std::nullopt}};
  for (const auto& [value, workers] : cases) {
    ScopedEnv set("DB_PARALLEL_WORKERS_PER_GATHER", value);
    EXPECT_EQ(load_backend_settings().ParallelWorkersPerGather, workers) << (value ? value : "(unset)");
  }
}

TEST(StateSettings, PathsDefaultToTheWorkingDirectoryAndOnlyDatabaseSelectsTheTable) {
  {
    ScopedEnv token("DISCOGS_TOKEN_FILE", nullptr);
    ScopedEnv history("SELLER_HISTORY_FILE", "");
    auto s = load_state_settings();
    EXPECT_EQ(s.TokenFile, "discogs_token.json");
    EXPECT_EQ(s.SellerHistoryFile, "user_inventories.json");
  }
  ScopedEnv token("DISCOGS_TOKEN_FILE", "/srv/nd/token.json");
  ScopedEnv history("SELLER_HISTORY_FILE", "state/history.json");
  EXPECT_EQ(load_state_settings().TokenFile, "/srv/nd/token.json");
  EXPECT_EQ(load_state_settings().SellerHistoryFile, "state/history.json");
  // The words are matched exactly: "Database" and "db" both fall back to the file store.
  const std::pair<const char*, HistoryStore> stores[] = {
      {nullptr, HistoryStore::file}, {"file", HistoryStore::file}, {"database", HistoryStore::database},
      {"Database", HistoryStore::file}, {"db", HistoryStore::file}};
  for (const auto& [value, store] : stores) {
    ScopedEnv chosen("SELLER_HISTORY_STORE", value);
    EXPECT_EQ(load_state_settings().SellerHistoryStore, store) << (value ? value : "(unset)");
  }
}

TEST(EffectiveSettings, ListsEverySettingAndNoSecret) {
  Config cfg;
  cfg.Database.Host = "db.example";
  cfg.Database.Password = "hunter2";
  cfg.External.DiscogsConsumerKey = "key-text";
  cfg.External.DiscogsConsumerSecret = "secret-text";
  cfg.External.ExchangeRateAPIKey = "";
  auto listed = effective_settings(cfg);
  std::map<std::string, std::string> by_name(listed.begin(), listed.end());

  // The map keeps one entry per name, so a repeated name makes it smaller than the list. This must
  // come before the lookups below, since operator[] adds a missing name.
  EXPECT_EQ(by_name.size(), listed.size()) << "a setting is listed twice";
  EXPECT_EQ(by_name["DB_HOST"], "db.example");
  EXPECT_EQ(by_name["DB_PASSWORD"], "(set)");
  EXPECT_EQ(by_name["DISCOGS_CONSUMER_KEY"], "(set)");
  EXPECT_EQ(by_name["DISCOGS_CONSUMER_SECRET"], "(set)");
  EXPECT_EQ(by_name["EXCHANGE_RATE_API_KEY"], "(unset)");
  EXPECT_EQ(by_name["READINESS_DB_TIMEOUT_MS"], "1000");
  EXPECT_EQ(by_name["CRAWL_PROGRESS_KEEP_SECONDS"], "600");
  EXPECT_EQ(by_name["DISCOGS_TOKEN_FILE"], "discogs_token.json");
  EXPECT_EQ(by_name["SELLER_HISTORY_STORE"], "file");
  EXPECT_EQ(by_name["DB_PARALLEL_WORKERS_PER_GATHER"], "");
  for (const auto& [name, value] : listed) {
    for (const char* secret : {"hunter2", "key-text", "secret-text"}) {
      EXPECT_EQ(value.find(secret), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace nd::config
