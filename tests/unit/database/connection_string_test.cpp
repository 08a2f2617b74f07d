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

}  // namespace
}  // namespace nd::database
