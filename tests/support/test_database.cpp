/*
 * Creates a uniquely named PostgreSQL database, loads the schema, runs the migration script unless
 * told not to, and drops the database on destruction. Creating and dropping use a short-lived
 * connection to the maintenance database, while admin_ stays connected to the new one for raw SQL
 * and db_ is the handle under test. The fixture keeps one instance per suite in suite_database and
 * empties it before each test, so a derived fixture that replaces a setup method must call the
 * base one. Statement capture hooks into a handle's listener and collects lines under a mutex.
 */
#include "support/test_database.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "database/sql_text.hpp"

namespace nd::test {
namespace {

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A connection to `dbname` on the server named by the PG* environment.
PGconn* connect_to(const std::string& dbname) {
  // Only the database name is passed; libpq takes the rest from the PG* variables or its own
  // defaults, not from the fallbacks of env_or().
  const char* keywords[] = {"dbname", nullptr};
  const char* values[] = {dbname.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    // A failed attempt still leaves a connection object to free, and the message belongs to it, so
    // the text is copied first.
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("test database: cannot connect: " + msg);
  }
  return conn;
}

void run(PGconn* conn, const std::string& sql) {
  // Several statements in one string run as one transaction unless the SQL controls its own, and
  // stop at the first error, so the last result tells the outcome.
  PGresult* res = PQexec(conn, sql.c_str());
  ExecStatusType st = PQresultStatus(res);
  // Copied before PQclear() frees the result that owns the text.
  std::string msg = PQresultErrorMessage(res);
  PQclear(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error("test database: " + msg);
}

std::string read_schema() {
  std::ifstream in(std::string(ND_SOURCE_DIR) + "/db/schema.sql");
  if (!in) throw std::runtime_error("test database: cannot read db/schema.sql");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pid separates processes running at once and the counter separates databases of one process;
// the random part covers reused pids and test runs on other machines that share the server. An
// example is nd_test_4321_0_9f3c21ab.
std::string unique_name() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return fmt::format("nd_test_{}_{}_{:x}", getpid(), counter++, rd());
}

std::string maintenance_db() { return env_or("PGDATABASE", "postgres"); }

constexpr const char* kTruncateAll =
    "TRUNCATE discogs_recordoftheday, discogs_listing, discogs_record, discogs_seller, "
    "discogs_recommendationmodel, discogs_recommendationmetrics RESTART IDENTITY CASCADE";

std::unique_ptr<TestDatabase> suite_database;

}  // namespace

TestDatabase::TestDatabase(Schema schema) : name_(unique_name()) {
  PGconn* maint = connect_to(maintenance_db());
  try {
    run(maint, "CREATE DATABASE " + database::quote_ident(name_));
  } catch (...) {
    PQfinish(maint);
    throw;
  }
  PQfinish(maint);
  // From here on the database exists, and a throwing constructor gets no destructor call, so a
  // failure has to drop it here.
  try {
    admin_ = connect_to(name_);
    exec(read_schema());
    if (schema == Schema::kMigrated) migrate();
    auto db = database::Initialize(host(), port(), user(), password(), name_, "disable");
    if (!db) throw std::runtime_error("test database: " + db.error().message());
    db_ = *db;
  } catch (...) {
    drop();
    throw;
  }
}

TestDatabase::~TestDatabase() { drop(); }

void TestDatabase::drop() {
  // Own connections go first; WITH (FORCE) ends those still open elsewhere, such as a handle from
  // open_with().
  db_.reset();
  if (admin_) PQfinish(admin_);
  admin_ = nullptr;
  // The destructor comes through here, and an exception leaving it would end the process, so a
  // failed drop becomes a test failure instead.
  try {
    PGconn* maint = connect_to(maintenance_db());
    run(maint, "DROP DATABASE IF EXISTS " + database::quote_ident(name_) + " WITH (FORCE)");
    PQfinish(maint);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

std::string TestDatabase::host() const { return env_or("PGHOST", "localhost"); }
std::string TestDatabase::port() const { return env_or("PGPORT", "5432"); }
std::string TestDatabase::user() const { return env_or("PGUSER", "postgres"); }
std::string TestDatabase::password() const { return env_or("PGPASSWORD", ""); }

std::shared_ptr<database::DB> TestDatabase::open_with(database::PoolLimits limits) const {
  auto db = database::open(database::connection_string(host(), port(), user(), password(), name_, "disable"), limits);
  EXPECT_TRUE(db) << db.error().message();
  return db ? *db : nullptr;
}

void TestDatabase::reset() {
  exec(kTruncateAll);
  // The wantlist has no foreign key onto the tables above, so no cascade
  // reaches it.
  exec("DO $$ BEGIN IF to_regclass('wantlist') IS NOT NULL THEN "
       "TRUNCATE wantlist, wantlist_match RESTART IDENTITY; END IF; END $$");
  // to_regclass() gives null for a missing table, so a database without migrations passes through
  // unchanged. One check on followed_seller stands for crawl_lease as well.
  exec("DO $$ BEGIN IF to_regclass('followed_seller') IS NOT NULL THEN "
       "TRUNCATE followed_seller, crawl_lease; END IF; END $$");
}

void TestDatabase::exec(const std::string& sql) {
  try {
    run(admin_, sql);
  } catch (const std::runtime_error&) {
    // A server restart cuts the connection; one fresh attempt.
    if (PQstatus(admin_) == CONNECTION_OK) throw;
    // Reconnects with the original parameters. Session settings made through exec() are lost, and
    // a second failure reaches the caller.
    PQreset(admin_);
    run(admin_, sql);
  }
}

std::string TestDatabase::migrate(const std::vector<std::string>& options) {
  // The runner takes its target from the DB_* settings, like the server;
  // the child gets them in its own environment (setenv is not thread-safe).
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Inherited DB_* values are left out, so they can neither duplicate nor override the ones
    // added below.
    if (std::string_view(*e).starts_with("DB_")) continue;
    env.emplace_back(*e);
  }
  env.push_back("DB_HOST=" + host());
  env.push_back("DB_PORT=" + port());
  env.push_back("DB_USER=" + user());
  env.push_back("DB_PASSWORD=" + password());
  env.push_back("DB_NAME=" + name_);
  env.push_back("DB_SSLMODE=disable");
  std::vector<char*> envp;
  // Pointers are taken only once env is complete, since a growing vector moves its strings and
  // would leave them dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string script = std::string(ND_SOURCE_DIR) + "/scripts/migrate";
  std::vector<std::string> args = {script};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the script; only the copy made as its standard
  // output stays open there. Its standard error is not captured.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("test database: no pipe for scripts/migrate");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, script.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read() below would never see the end of the output.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("test database: cannot start scripts/migrate");
  }
  std::string printed;
  char buf[4096];
  // Reads to the end before waiting for the child, which would otherwise block on a full pipe
  // while waitpid() blocks on it.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n > 0) printed.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A script killed by a signal counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("test database: scripts/migrate failed on " + name_);
  }
  return printed;
}

StatementCapture::StatementCapture(database::DB& db) : db_(db) {
  db_.set_statement_listener([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

// The listener holds a pointer to this object, so it is removed before the lines and the mutex go.
// The handle must outlive the capture.
StatementCapture::~StatementCapture() { db_.set_statement_listener(nullptr); }

std::vector<std::string> StatementCapture::lines() const {
  // Returns a copy made under the lock, so a test can look through it while other threads still
  // log.
  std::lock_guard lock(mutex_);
  return lines_;
}

void StatementCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void DatabaseTest::SetUpTestSuite() { suite_database = std::make_unique<TestDatabase>(); }
void DatabaseTest::TearDownTestSuite() { suite_database.reset(); }

void DatabaseTest::SetUp() { test_database().reset(); }

TestDatabase& DatabaseTest::test_database() {
  // Turns a derived suite setup that skipped the base call into a clear error instead of a null
  // dereference.
  if (!suite_database) throw std::runtime_error("test database: DatabaseTest::SetUpTestSuite did not run");
  return *suite_database;
}

}  // namespace nd::test
