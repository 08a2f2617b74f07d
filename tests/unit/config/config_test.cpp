/*
 * Checks how settings reach the configuration: from environment variables with defaults, and from
 * a .env file that fills in missing variables. The fixtures work on the real process environment,
 * so ConfigTest clears the listed variables before each test and puts the old values back
 * afterwards. DotEnvFileTest adds a temporary folder for the .env file on top of that. The syntax
 * tests need neither, as they only parse text.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/dotenv.hpp"

namespace nd::config {
namespace {

namespace fs = std::filesystem;

// A test that sets another variable must add it here, or the value leaks into the tests that
// follow in the same process.
const char* const kVariables[] = {
    "DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME", "DB_SSLMODE", "PORT", "HOST",
    "SCRAPER_SERVICE_URL", "RECOMMENDER_SERVICE_URL", "EXCHANGE_RATE_API_KEY", "DISCOGS_CONSUMER_KEY",
    "DISCOGS_CONSUMER_SECRET", "DISCOGS_API_URL", "DISCOGS_WEBSITE_URL", "TRUSTED_PROXIES",
    "ND_TEST_NEW", "ND_TEST_EMPTY", "ND_TEST_QUOTED"};

// Every test starts from an environment without the settings and leaves
// the one it found.
class ConfigTest : public ::testing::Test {
 protected:
  // Each value is copied before its variable is removed, since the pointer from getenv need not
  // stay valid after unsetenv.
  void SetUp() override {
    for (const char* name : kVariables) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // Clearing everything first also removes variables the test added; saved_ holds only those
    // that existed before, including empty ones.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Variable, the field it fills, and its default.
std::vector<std::tuple<const char*, std::string, std::string>> readable(const Config& c) {
  // The rows hold copies of the fields, so they stay valid after the temporary Config from Load()
  // is gone.
  return {
      {"DB_HOST", c.Database.Host, "localhost"},
      {"DB_PORT", c.Database.Port, "5432"},
      {"DB_USER", c.Database.User, "app"},
      {"DB_PASSWORD", c.Database.Password, ""},
      {"DB_NAME", c.Database.Name, "records"},
      {"DB_SSLMODE", c.Database.SSLMode, "disable"},
      {"PORT", c.Server.Port, "8000"},
      {"HOST", c.Server.Host, "localhost"},
      {"SCRAPER_SERVICE_URL", c.External.ScraperServiceURL, "http://localhost:8001"},
      {"RECOMMENDER_SERVICE_URL", c.External.RecommenderServiceURL, "http://localhost:8002"},
      {"EXCHANGE_RATE_API_KEY", c.External.ExchangeRateAPIKey, ""},
      {"DISCOGS_CONSUMER_KEY", c.External.DiscogsConsumerKey, ""},
      {"DISCOGS_CONSUMER_SECRET", c.External.DiscogsConsumerSecret, ""},
      {"DISCOGS_API_URL", c.External.DiscogsAPIURL, "https://api.discogs.com"},
      {"DISCOGS_WEBSITE_URL", c.External.DiscogsWebsiteURL, "https://www.discogs.com"},
      {"TRUSTED_PROXIES", c.Server.TrustedProxies, "127.0.0.1/8,::1"},
  };
}

TEST_F(ConfigTest, UnsetAndEmptyVariablesTakeTheirDefaults) {
  // SetUp has already removed the variables, so this round covers the unset case and the next one
  // the empty case.
  for (const auto& [variable, value, def] : readable(*Load())) EXPECT_EQ(value, def) << variable << " unset";
  for (const char* name : kVariables) ::setenv(name, "", 1);
  for (const auto& [variable, value, def] : readable(*Load())) EXPECT_EQ(value, def) << variable << " empty";
}

TEST_F(ConfigTest, EachVariableFillsItsField) {
  // This first load only supplies the variable names. Each variable then gets a value containing
  // its own name, so two swapped fields would show up below.
  for (const auto& [variable, value, def] : readable(*Load())) {
    ::setenv(variable, (std::string("set-") + variable).c_str(), 1);
  }
  for (const auto& [variable, value, def] : readable(*Load())) EXPECT_EQ(value, std::string("set-") + variable);
}

// The password contains '=' and ';', which would be damaged if the value were split or parsed on
// the way.
TEST_F(ConfigTest, ConnectionSettingsAreTakenVerbatim) {
  ::setenv("DB_HOST", "db.internal", 1);
  ::setenv("DB_PORT", "6543", 1);
  ::setenv("DB_USER", "needledrop", 1);
  ::setenv("DB_PASSWORD", "s3cr=t;", 1);
  ::setenv("DB_NAME", "records_test", 1);
  ::setenv("DB_SSLMODE", "require", 1);
  auto c = Load();
  EXPECT_EQ(c->Database.Host, "db.internal");
  EXPECT_EQ(c->Database.Port, "6543");
  EXPECT_EQ(c->Database.User, "needledrop");
  EXPECT_EQ(c->Database.Password, "s3cr=t;");
  EXPECT_EQ(c->Database.Name, "records_test");
  EXPECT_EQ(c->Database.SSLMode, "require");
}

TEST_F(ConfigTest, GetEnvTreatsEmptyAsUnset) {
  EXPECT_EQ(getEnv("ND_TEST_NEW", "fallback"), "fallback");
  ::setenv("ND_TEST_NEW", "", 1);
  EXPECT_EQ(getEnv("ND_TEST_NEW", "fallback"), "fallback");
  ::setenv("ND_TEST_NEW", " ", 1);
  // One space is a value: only the empty string falls back, and nothing is trimmed.
  EXPECT_EQ(getEnv("ND_TEST_NEW", "fallback"), " ");
}

TEST(DotEnvSyntax, AcceptedLines) {
  auto entries = parse_dot_env(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED = padded value  \r\n"
      "export EXPORTED=yes\n"
      "EMPTY=\n"
      "DOUBLE=\"a \\\"quoted\\\" #not comment\\nnext\"\n"
      "SINGLE='lit\\n #eral'  # trailing comment\n"
      "COMMENTED=value # comment\n"
      "HASH=a#b\n"
      "URL=http://localhost:8001/path?x=1&y=2\n"
      "dotted.name_1=ok\n"
      "PLAIN=later wins\n");
  ASSERT_TRUE(entries) << entries.error().message();
  // Entries keep file order and duplicates, so PLAIN appears twice. Double quotes turn \n into a
  // line break while single quotes keep the backslash. A '#' starts a comment after a space, as in
  // COMMENTED, but belongs to the value in "a#b".
  EnvEntries expected = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"EMPTY", ""},
      {"DOUBLE", "a \"quoted\" #not comment\nnext"},
      {"SINGLE", "lit\\n #eral"},
      {"COMMENTED", "value"},
      {"HASH", "a#b"},
      {"URL", "http://localhost:8001/path?x=1&y=2"},
      {"dotted.name_1", "ok"},
      {"PLAIN", "later wins"},
  };
  EXPECT_EQ(*entries, expected);
}

TEST(DotEnvSyntax, MalformedFiles) {
  // In order: no '=', no name, a name starting with a digit, a space in the name, an unclosed
  // double quote, an unclosed single quote, and text after the closing quote.
  for (std::string_view text : {"JUST_A_NAME\n", "=value\n", "1ABC=x\n", "BAD NAME=x\n", "Q=\"unterminated\n",
                                "Q='unterminated\n", "Q=\"done\" extra\n"}) {
    EXPECT_FALSE(parse_dot_env(text)) << text;
  }
}

class DotEnvFileTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // The pid and the test name keep tests that run in parallel processes out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("nd-dotenv-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "work");
  }
  void TearDown() override {
    fs::remove_all(root_);
    ConfigTest::TearDown();
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on file
  // before the next line reads it.
  void write_env(const std::string& text) { std::ofstream(root_ / ".env") << text; }
  std::string env_path() const { return (root_ / ".env").string(); }

  fs::path root_;
};

// Present but empty counts as set here, unlike in getEnv: ND_TEST_EMPTY stays "" and does not take
// the file's value.
TEST_F(DotEnvFileTest, AddsOnlyMissingVariables) {
  ::setenv("PORT", "9001", 1);
  ::setenv("ND_TEST_EMPTY", "", 1);
  write_env("PORT=9999\nND_TEST_NEW=from-file\nND_TEST_EMPTY=from-file\nND_TEST_QUOTED=\"x y\"\n");
  ASSERT_TRUE(load_dot_env(env_path()));
  EXPECT_STREQ(std::getenv("PORT"), "9001");
  EXPECT_STREQ(std::getenv("ND_TEST_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("ND_TEST_EMPTY"), "");  // present, so kept
  EXPECT_STREQ(std::getenv("ND_TEST_QUOTED"), "x y");
}

TEST_F(DotEnvFileTest, MissingUnreadableOrMalformedFilesApplyNothing) {
  EXPECT_FALSE(load_dot_env(env_path()));  // missing
  EXPECT_FALSE(load_dot_env(root_.string()));  // a directory
  // The first line is valid, yet ND_TEST_NEW must stay unset: one bad line rejects the file as a
  // whole.
  write_env("ND_TEST_NEW=1\nnot a setting\n");
  EXPECT_FALSE(load_dot_env(env_path()));
  EXPECT_EQ(std::getenv("ND_TEST_NEW"), nullptr);
}

TEST_F(DotEnvFileTest, SeedsFromTheParentOfTheWorkingDirectory) {
  auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is remembered above and restored
  // before the last checks. The .env file lies one level up, in root_.
  fs::current_path(root_ / "work");
  write_env("ND_TEST_NEW=seeded\n");
  ::testing::internal::CaptureStderr();
  seed_environment();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(std::getenv("ND_TEST_NEW"), "seeded");

  fs::remove(root_ / ".env");
  ::testing::internal::CaptureStderr();
  seed_environment();
  std::string warned = ::testing::internal::GetCapturedStderr();
  fs::current_path(cwd);
  // Only the end of the message is compared, which leaves the text before it open; the count then
  // makes sure a single line was written.
  EXPECT_TRUE(warned.ends_with(" Warning: .env file not found, using system environment variables\n")) << warned;
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1);
}

}  // namespace
}  // namespace nd::config
