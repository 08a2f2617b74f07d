#pragma once
// A fresh PostgreSQL database with the needledrop tables for one test
// binary, suite or test. It connects with the usual libpq environment
// (PGHOST, PGPORT, PGUSER, PGPASSWORD; PGDATABASE, default "postgres", is
// only used to create and drop), creates a uniquely named database, loads
// db/schema.sql into it, applies db/migrations with scripts/migrate (as a
// deployed database has them; Schema::kPlain leaves them out, for a
// database as the other services create it), opens a handle with
// Initialize, and drops the database again when destroyed.
//
// Typical use, one database per suite, emptied before each test:
//
//   class ListingSearch : public nd::test::DatabaseTest {};
//   TEST_F(ListingSearch, FindsBySeller) {
//     nd::models::Seller s{.Name = "alice", .Currency = "EUR"};
//     ASSERT_TRUE(db().insert(s));
//     ...
//   }

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.hpp"

struct pg_conn;

namespace nd::test {

class TestDatabase {
 public:
  enum class Schema { kMigrated, kPlain };

  // Throws std::runtime_error when the database cannot be made.
  explicit TestDatabase(Schema schema = Schema::kMigrated);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  database::DB& db() { return *db_; }
  std::shared_ptr<database::DB> handle() { return db_; }
  const std::string& name() const { return name_; }

  // Settings for Initialize or a connection string to this database.
  std::string host() const;
  std::string port() const;
  std::string user() const;
  std::string password() const;
  // Another handle on this database with its own pool bounds; null (with a
  // test failure) when it cannot connect.
  std::shared_ptr<database::DB> open_with(database::PoolLimits limits) const;

  // Empties every table and restarts the ids.
  void reset();
  // Runs SQL (several statements allowed) directly, bypassing the handle and
  // its statement log; throws on failure.
  void exec(const std::string& sql);
  // Runs scripts/migrate on this database with the given options (none:
  // apply what is pending) and returns what it printed; throws when it fails.
  std::string migrate(const std::vector<std::string>& options = {});

 private:
  void drop();

  std::string name_;
  std::shared_ptr<database::DB> db_;
  pg_conn* admin_ = nullptr;  // to this database, for exec()
};

// Collects the statement-log lines of a handle while it lives.
class StatementCapture {
 public:
  explicit StatementCapture(database::DB& db);
  ~StatementCapture();
  StatementCapture(const StatementCapture&) = delete;
  StatementCapture& operator=(const StatementCapture&) = delete;

  std::vector<std::string> lines() const;
  void clear();

 private:
  database::DB& db_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A gtest fixture with one database per suite, reset before each test.
class DatabaseTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  static TestDatabase& test_database();
  static database::DB& db() { return test_database().db(); }
};

}  // namespace nd::test
