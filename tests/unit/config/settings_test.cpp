/*
 * Checks the path from environment variables through Load() to typed configuration fields, to the
 * warnings for unusable values, and to the text that effective_settings() shows. Most tests set
 * variables through a scoped guard and load afterwards, so the guard must be alive when Load()
 * runs. One large table of cases pins the bounds, the defaults and the exact wording of the
 * warnings. The last test compares the declared settings with the table in README.md, so changing
 * a name, a default or the order in one place requires the same change in the other.
 */
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/effective_settings.hpp"
#include "config/settings_table.hpp"
#include "support/log_capture.hpp"

namespace nd::config {
namespace {

// Sets one variable for the test's length and restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The text is copied before the variable changes, because the pointer from getenv may not
    // survive setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable, while "" sets it to an empty text; the cases below try
    // both.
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
  // Not a copy: the name must outlive the guard, as the string literals used here do.
  const char* name_;
  // Without a value the destructor unsets the variable, so one that was absent is absent again.
  std::optional<std::string> old_;
};

// The value a variable takes, as the start-up line shows it.
std::string loaded(const char* name) {
  // Loads afresh on each call, so the result reflects the environment at that moment and any guard
  // must already be in place.
  for (const auto& [variable, value] : effective_settings(*Load())) {
    if (variable == name) return value;
  }
  // ADD_FAILURE does not stop the test: the caller goes on with an empty string, so a misspelt
  // name is reported here even where the expected value is empty.
  ADD_FAILURE() << name << " is not in the settings table";
  return {};
}

TEST(SettingsLoad, NumbersOutsideTheirBoundsWarnAndKeepTheDefault) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    // The listed text rather than the stored number: a count left to the machine reads "auto", and
    // an optional number left unset reads as empty.
    const char* taken;
    const char* warning;  // nullptr: none
  };
  // Bounds are tried on both sides: a share of 100 is kept, 101 falls back to 75. 2147483648 is
  // one more than the largest 32-bit int. The twenty nines do not fit in 64 bits, so they are
  // refused although that warning names no upper bound.
  const Case cases[] = {
      // Unset or empty: the default, silently.
      {"READINESS_DB_TIMEOUT_MS", nullptr, "1000", nullptr},
      {"READINESS_DB_TIMEOUT_MS", "", "1000", nullptr},
      {"READINESS_DB_TIMEOUT_MS", "250", "250", nullptr},
      // Not a whole number, or below the least: the default, with a warning.
      {"READINESS_DB_TIMEOUT_MS", "0", "1000",
       "Warning: READINESS_DB_TIMEOUT_MS must be a whole number of at least 1; using 1000"},
      {"READINESS_DB_TIMEOUT_MS", "-5", "1000",
       "Warning: READINESS_DB_TIMEOUT_MS must be a whole number of at least 1; using 1000"},
      {"CRAWL_PROGRESS_KEEP_SECONDS", "1s", "600",
       "Warning: CRAWL_PROGRESS_KEEP_SECONDS must be a whole number of at least 1; using 600"},
      {"CRAWL_PROGRESS_KEEP_SECONDS", " 300", "600",
       "Warning: CRAWL_PROGRESS_KEEP_SECONDS must be a whole number of at least 1; using 600"},
      {"DB_REPLICA_MAX_LAG_MS", "abc", "5000",
       "Warning: DB_REPLICA_MAX_LAG_MS must be a whole number of at least 1; using 5000"},
      {"DB_REPLICA_CHECK_INTERVAL_MS", "40", "40", nullptr},
      // Zero allowed where the setting says so.
      {"DB_POOL_ACQUIRE_TIMEOUT_MS", "0", "0", nullptr},
      {"DB_READ_TIMEOUT_MS", "0", "0", nullptr},
      {"HTTP_QUEUE_LIMIT", "0", "0", nullptr},
      {"HTTP_SHUTDOWN_GRACE_SECONDS", "0", "0", nullptr},
      {"SEARCH_COUNT_CACHE_ENTRIES", "0", "0", nullptr},
      {"SEARCH_COUNT_CACHE_ENTRIES", "-1", "1024",
       "Warning: SEARCH_COUNT_CACHE_ENTRIES must be a whole number from 0 to 1000000; using 1024"},
      {"HTTP_WORKERS", "0", "auto", "Warning: HTTP_WORKERS must be a whole number from 1 to 1000000, or auto; using auto"},
      {"DB_CONNECT_TIMEOUT_S", "-1", "5",
       "Warning: DB_CONNECT_TIMEOUT_S must be a whole number from 0 to 2147483647; using 5"},
      // Above the most: the default, with a warning.
      {"HTTP_ROUTE_SHARE_PERCENT", "100", "100", nullptr},
      {"HTTP_ROUTE_SHARE_PERCENT", "101", "75",
       "Warning: HTTP_ROUTE_SHARE_PERCENT must be a whole number from 1 to 100; using 75"},
      {"HTTP_MAX_CONNECTIONS", "1000001", "10000",
       "Warning: HTTP_MAX_CONNECTIONS must be a whole number from 1 to 1000000; using 10000"},
      {"DB_LOCK_TIMEOUT_MS", "2147483648", "5000",
       "Warning: DB_LOCK_TIMEOUT_MS must be a whole number from 0 to 2147483647; using 5000"},
      {"HTTP_CLIENT_MAX_REPLY_BYTES", "99999999999999999999", "16777216",
       "Warning: HTTP_CLIENT_MAX_REPLY_BYTES must be a whole number of at least 0; using 16777216"},
      // Sizes in MiB are shown as given.
      {"HTTP_BODY_BUDGET_MB", "3", "3", nullptr},
      {"HTTP_BODY_BUDGET_MB", "0", "64", "Warning: HTTP_BODY_BUDGET_MB must be a whole number from 1 to 1000000; using 64"},
      // A number that may stay unset: empty is unset, not a default number.
      {"DB_PARALLEL_WORKERS_PER_GATHER", nullptr, "", nullptr},
      {"DB_PARALLEL_WORKERS_PER_GATHER", "", "", nullptr},
      {"DB_PARALLEL_WORKERS_PER_GATHER", "0", "0", nullptr},
      {"DB_PARALLEL_WORKERS_PER_GATHER", "1024", "1024", nullptr},
      {"DB_PARALLEL_WORKERS_PER_GATHER", "1025", "",
       "Warning: DB_PARALLEL_WORKERS_PER_GATHER must be a whole number from 0 to 1024, or empty; leaving it unset"},
      {"DB_PARALLEL_WORKERS_PER_GATHER", "two", "",
       "Warning: DB_PARALLEL_WORKERS_PER_GATHER must be a whole number from 0 to 1024, or empty; leaving it unset"},
      // A count derived from the machine unless set: "auto" or empty is unset.
      {"HTTP_EXPENSIVE_LIMIT", nullptr, "auto", nullptr},
      {"HTTP_EXPENSIVE_LIMIT", "", "auto", nullptr},
      {"HTTP_EXPENSIVE_LIMIT", "auto", "auto", nullptr},
      {"HTTP_EXPENSIVE_LIMIT", "16", "16", nullptr},
      {"HTTP_EXPENSIVE_LIMIT", "Auto", "auto",
       "Warning: HTTP_EXPENSIVE_LIMIT must be a whole number from 1 to 1000000, or auto; using auto"},
      {"HTTP_QUEUE_LIMIT", nullptr, "auto", nullptr},
      // "auto" is no value for a setting whose default is not derived.
      {"DB_PARALLEL_WORKERS_PER_GATHER", "auto", "",
       "Warning: DB_PARALLEL_WORKERS_PER_GATHER must be a whole number from 0 to 1024, or empty; leaving it unset"},
      {"HTTP_CRAWL_WORKERS", "auto", "2", "Warning: HTTP_CRAWL_WORKERS must be a whole number from 1 to 1000000; using 2"},
      // Choices: only the words listed, exactly.
      {"SELLER_HISTORY_STORE", nullptr, "file", nullptr},
      {"SELLER_HISTORY_STORE", "database", "database", nullptr},
      {"SELLER_HISTORY_STORE", "Database", "file",
       "Warning: SELLER_HISTORY_STORE must be one of file, database; using file"},
      {"SELLER_HISTORY_STORE", "db", "file", "Warning: SELLER_HISTORY_STORE must be one of file, database; using file"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.name) + "=" + (c.value ? c.value : "(unset)");
    ScopedEnv variable(c.name, c.value);
    // A new capture for each case, started before the load, so that a warning from an earlier case
    // cannot satisfy this one.
    nd::test::LogCapture log;
    EXPECT_EQ(loaded(c.name), c.taken) << label;
    if (c.warning) {
      EXPECT_TRUE(log.has_line(c.warning)) << label << "\n" << log.text();
    } else {
      // Looks for the bare word, so a warning about any other variable fails the case too. The
      // environment the tests run in must therefore hold no unusable settings.
      EXPECT_EQ(log.text().find("Warning"), std::string::npos) << label << "\n" << log.text();
    }
  }
}

TEST(SettingsLoad, DurationsAndSizesFillTheirFieldsInTheirUnits) {
  ScopedEnv wait("HTTP_QUEUE_WAIT_MS", "250");
  ScopedEnv grace("HTTP_SHUTDOWN_GRACE_SECONDS", "3");
  ScopedEnv budget("HTTP_BODY_BUDGET_MB", "2");
  // The blank after the comma must not become part of the host name: the second server is listed
  // as "b:6000" below, while the first keeps its own port 1.
  ScopedEnv replicas("DB_REPLICAS", "a:1, b");
  ScopedEnv port("DB_PORT", "6000");
  auto c = Load();
  EXPECT_EQ(c->Overload.QueueWait, std::chrono::milliseconds(250));
  EXPECT_EQ(c->Overload.ShutdownGrace, std::chrono::seconds(3));
  // The variable counts MiB and the field counts bytes: 2 << 20 is 2097152.
  EXPECT_EQ(c->Overload.BodyBudget, std::size_t{2} << 20);
  EXPECT_EQ(c->Overload.Workers, std::nullopt);  // derived from the machine by the server
  {
    ScopedEnv workers("HTTP_WORKERS", "24");
    // Needs a new load, because c was filled before this variable was set.
    EXPECT_EQ(Load()->Overload.Workers, 24);
  }
  // An ASSERT, because the next line indexes the second server and must not run on a shorter list.
  ASSERT_EQ(c->Replicas.Servers.size(), 2u);
  EXPECT_EQ(c->Replicas.Servers[1].Port, "6000");  // a missing port is the primary's
  EXPECT_EQ(loaded("DB_REPLICAS"), "a:1,b:6000");
}

TEST(StateSettings, PathsDefaultToTheWorkingDirectory) {
  {
    // One variable is unset and the other is empty, so both ways of giving no path are shown to
    // lead to the default.
    ScopedEnv token("DISCOGS_TOKEN_FILE", nullptr);
    ScopedEnv history("SELLER_HISTORY_FILE", "");
    auto s = Load()->State;
    EXPECT_EQ(s.TokenFile, "discogs_token.json");
    EXPECT_EQ(s.SellerHistoryFile, "user_inventories.json");
    EXPECT_EQ(s.SellerHistoryStore, HistoryStore::file);
  }
  ScopedEnv token("DISCOGS_TOKEN_FILE", "/srv/nd/token.json");
  ScopedEnv history("SELLER_HISTORY_FILE", "state/history.json");
  ScopedEnv store("SELLER_HISTORY_STORE", "database");
  EXPECT_EQ(Load()->State.TokenFile, "/srv/nd/token.json");
  EXPECT_EQ(Load()->State.SellerHistoryFile, "state/history.json");
  EXPECT_EQ(Load()->State.SellerHistoryStore, HistoryStore::database);
}

TEST(EffectiveSettings, ListsEverySettingAndNoSecret) {
  Config cfg = defaults();
  // The secrets get texts that are easy to recognise, so the search at the end can find them. The
  // one left empty must read "(unset)", which shows that the listing tells whether a secret is
  // present without showing it.
  cfg.Database.Host = "db.example";
  cfg.Database.Password = "hunter2";
  cfg.External.DiscogsConsumerKey = "key-text";
  cfg.External.DiscogsConsumerSecret = "secret-text";
  cfg.External.ExchangeRateAPIKey = "";
  auto listed = effective_settings(cfg);
  std::map<std::string, std::string> by_name(listed.begin(), listed.end());

  // Duplicates collapse in the map and make it smaller than the list. The check has to precede the
  // lookups, because operator[] inserts names that are missing.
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
  for (const auto& [name, value] : listed) {
    for (const char* secret : {"hunter2", "key-text", "secret-text"}) {
      // A substring search over all the listed values, so a secret embedded in another setting's
      // text is caught as well.
      EXPECT_EQ(value.find(secret), std::string::npos) << name;
    }
  }
}

// Reads a file relative to ND_SOURCE_DIR, which the build has to define as a string. If the file
// cannot be opened, a failure is recorded and the result is an empty string, so callers must cope
// with empty text.
std::string source_file(const std::string& path) {
  std::ifstream in(std::string(ND_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// README.md's settings table lists every setting, in table order, with its
// default ("empty" for an empty one).
TEST(SettingsTable, ReadmeTableAgrees) {
  const std::string readme = source_file("README.md");
  // Captures the name without its backticks and the default cell with them: "|
  // `HTTP_CRAWL_WORKERS` | `2` | ..." gives HTTP_CRAWL_WORKERS and `2`. Just one blank before the
  // bar is left out, so extra padding in that cell would make the comparison fail. The heading row
  // has no name in backticks and is passed over.
  const std::regex row(R"(^\| `([A-Z0-9_]+)` \| ([^|]*) \|)");
  const auto start = readme.find("| Variable | Default | Use |");
  ASSERT_NE(start, std::string::npos) << "README.md has no settings table";
  std::istringstream lines(readme.substr(start));
  std::vector<std::pair<std::string, std::string>> documented;
  // Stops at the first line that does not start with a bar, so later tables in the README are not
  // read.
  for (std::string line; std::getline(lines, line) && line.starts_with("|");) {
    std::smatch m;
    // The matches point into line, which the next getline overwrites; the vector stores them as
    // strings of its own.
    if (std::regex_search(line, m, row)) documented.emplace_back(m[1], m[2]);
  }
  std::vector<std::pair<std::string, std::string>> declared;
  for (const Setting& s : settings_table()) declared.emplace_back(s.name, s.fallback);
  // Must stop the test on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(documented.size(), declared.size());
  for (std::size_t i = 0; i < declared.size(); ++i) {
    const auto& [name, fallback] = declared[i];
    EXPECT_EQ(documented[i].first, name) << "row " << i + 1;
    const std::string& shown = documented[i].second;
    if (fallback.empty()) {
      // Just the start is compared, so the cell may explain after "empty" what that means; any
      // other default must match exactly.
      EXPECT_TRUE(shown.starts_with("empty")) << name << ": " << shown;
    } else {
      EXPECT_EQ(shown, "`" + fallback + "`") << name;
    }
  }
}

}  // namespace
}  // namespace nd::config
