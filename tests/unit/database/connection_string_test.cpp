#include <gtest/gtest.h>

#include "database/database.hpp"

namespace nd::database {
namespace {

TEST(ConnectionString, ListsTheSixSettingsInOrder) {
  EXPECT_EQ(connection_string("db.local", "5433", "app", "s3cret", "records", "require"),
            "host=db.local port=5433 user=app password=s3cret dbname=records sslmode=require");
}

TEST(ConnectionString, LeavesOutAnEmptyPassword) {
  // An empty value would swallow the element after it.
  EXPECT_EQ(connection_string("localhost", "5432", "app", "", "records", "disable"),
            "host=localhost port=5432 user=app dbname=records sslmode=disable");
}

TEST(ConnectionString, QuotesValuesThatWouldSpillIntoTheNextSetting) {
  // Unquoted, "my secret" would end the password at the blank and libpq's
  // complaint would name "secret".
  EXPECT_EQ(connection_string("localhost", "5432", "app", "my secret", "records", "disable"),
            "host=localhost port=5432 user=app password='my secret' dbname=records sslmode=disable");
  EXPECT_EQ(connection_string("localhost", "5432", "o'neil", R"(a\b)", "rec ords", "disable"),
            R"(host=localhost port=5432 user='o\'neil' password='a\\b' dbname='rec ords' sslmode=disable)");
}

TEST(PerHostConnectTimeout, SpreadsTheTimeOverTheHostsWithLibpqsFloor) {
  using std::chrono::seconds;
  struct Case {
    long long total;
    const char* hosts;
    long long each;
  } cases[] = {
      {5, "db", 5}, {6, "h1,h2,h3", 2}, {9, "h1,h2,h3", 3}, {10, "h1,h2,h3", 4},
      {5, "h1,h2,h3", 2},  // libpq reads below 2 s as 2 s
      {0, "h1,h2", 0},     // no limit stays no limit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(per_host_connect_timeout(seconds(c.total), c.hosts), seconds(c.each)) << c.total << " " << c.hosts;
  }
}

}  // namespace
}  // namespace nd::database
