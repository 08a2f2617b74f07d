// The seller history's two stores, the file and the database table: one
// suite run against both, so they read and merge alike; then what only the
// shared table has to get right (merges of one seller from two instances at
// once) and its start-up check.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/timestamp.hpp"
#include "database/database.hpp"
#include "services/seller_history_store.hpp"
#include "support/history_merge_cases.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

namespace nd::config {
// Names the store in the test's name and messages.
void PrintTo(HistoryStore store, std::ostream* os) { *os << history_store_name(store); }
}  // namespace nd::config

namespace nd::services {
namespace {

using config::HistoryStore;
using IDs = test::RecordIDs;
using test::id_range;

class SellerHistoryStores : public test::DatabaseTest, public ::testing::WithParamInterface<HistoryStore> {
 protected:
  test::TempDir dir;
  std::shared_ptr<const scraper::SellerHistory> history;

  void SetUp() override {
    DatabaseTest::SetUp();
    config::StateSettings settings;
    settings.SellerHistoryStore = GetParam();
    settings.SellerHistoryFile = (dir.path() / "history.json").string();
    history = open_seller_history(settings, test_database().handle());
  }

  IDs stored(const std::string& seller) {
    auto entry = history->entry(seller);
    EXPECT_TRUE(entry) << entry.error().message();
    return entry ? entry->RecordIDs : IDs{};
  }
};

TEST_P(SellerHistoryStores, ASellerWithoutEntryHasNoHistoryAndItsFirstMergeKeepsEveryID) {
  auto none = history->entry("s");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->LastInventory, "");
  EXPECT_TRUE(none->RecordIDs.empty());

  ASSERT_TRUE(history->merge("s", id_range(1, 120)));
  ASSERT_TRUE(history->merge("other", {}));
  auto entry = history->entry("s");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->LastInventory, local_date_text(std::chrono::system_clock::now()));
  EXPECT_EQ(entry->RecordIDs, id_range(1, 120));
  EXPECT_TRUE(stored("other").empty());
  EXPECT_TRUE(stored("S").empty());  // names are exact
}

TEST_P(SellerHistoryStores, MergePutsTheNewCrawlFirstAndCutsToFifty) {
  for (const auto& c : test::history_merge_cases()) {
    const std::string seller = c.name;  // a fresh seller per case
    ASSERT_TRUE(history->merge(seller, c.before));
    ASSERT_EQ(stored(seller), c.before) << c.name;
    ASSERT_TRUE(history->merge(seller, c.crawl));
    EXPECT_EQ(stored(seller), c.after) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(BothStores, SellerHistoryStores,
                         ::testing::Values(HistoryStore::file, HistoryStore::database),
                         [](const auto& info) { return std::string(config::history_store_name(info.param)); });

class SharedSellerHistory : public test::DatabaseTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Waits (bounded) until n sessions of the test database wait for a lock.
  bool sessions_waiting_for_a_lock(std::int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto rows = db().raw("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                           " AND wait_event_type = 'Lock'");
      if (rows && rows->get<std::int64_t>(0, 0).value_or(0) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// Two instances (each its own pool) end crawls of one seller while a third
// transaction holds the seller's row (GetParam: the row exists) or holds an
// uncommitted first insert of it (the two would otherwise both insert).
// Both merges wait for it, then for each other; neither is lost.
TEST_P(SharedSellerHistory, ConcurrentMergesOfOneSellerFromTwoInstancesAreBothKept) {
  const bool row_exists = GetParam();
  DatabaseSellerHistory setup(test_database().handle());
  if (row_exists) {
    ASSERT_TRUE(setup.merge("shop", {1}));
  }

  auto holder = db().begin();
  ASSERT_TRUE(holder) << holder.error().message();
  auto held = row_exists
                  ? holder->exec("SELECT 1 FROM seller_history WHERE seller = 'shop' FOR UPDATE")
                  : holder->exec("INSERT INTO seller_history (seller, last_inventory, record_ids)"
                                 " VALUES ('shop', current_date, '{1}')");
  ASSERT_TRUE(held) << held.error().message();

  auto second_pool = test_database().open_with(database::PoolLimits{});
  ASSERT_TRUE(second_pool);
  DatabaseSellerHistory one(test_database().handle());
  DatabaseSellerHistory two(second_pool);
  auto first = std::async(std::launch::async, [&] { return one.merge("shop", {10}); });
  auto second = std::async(std::launch::async, [&] { return two.merge("shop", {20}); });
  const bool both_waited = sessions_waiting_for_a_lock(2);
  ASSERT_TRUE(holder->commit());
  const Status a = first.get();
  const Status b = second.get();
  ASSERT_TRUE(both_waited);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();

  auto entry = setup.entry("shop");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_TRUE(entry->RecordIDs == (IDs{10, 20, 1}) || entry->RecordIDs == (IDs{20, 10, 1}))
      << ::testing::PrintToString(entry->RecordIDs);
}

INSTANTIATE_TEST_SUITE_P(RowHeldOrBeingInserted, SharedSellerHistory, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "RowExists" : "FirstInsert"); });

TEST(SellerHistoryStartUp, DatabaseStoreWithoutItsTableSaysToRunTheMigrations) {
  test::TestDatabase plain(test::TestDatabase::Schema::kPlain);
  config::StateSettings settings;
  settings.SellerHistoryStore = HistoryStore::database;
  test::LogCapture log;
  auto history = open_seller_history(settings, plain.handle());
  EXPECT_NE(log.text().find("lacks the seller_history table: crawls fail until scripts/migrate adds it"),
            std::string::npos)
      << log.text();
  auto entry = history->entry("s");
  ASSERT_FALSE(entry);
  EXPECT_TRUE(entry.error().message().starts_with("failed to read seller history: ")) << entry.error().message();
}

// Kills while the history file was being replaced leave its temporary
// files behind; the next start removes those of processes that are gone
// and leaves a live writer's and other files' alone.
TEST(SellerHistoryStartUp, FileStoreRemovesTemporaryFilesLeftByKilledWrites) {
  test::TempDir dir;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // its number now names no process
  const std::string history = "user_inventories.json";
  const std::vector<std::string> stale = {history + ".tmp-" + std::to_string(child) + "-0",
                                          history + ".tmp-" + std::to_string(child) + "-7",
                                          history + ".tmp-" + std::to_string(::getpid()) + "-2"};
  const std::vector<std::string> kept = {history, history + ".tmp-" + std::to_string(::getppid()) + "-0",
                                         "other.json.tmp-" + std::to_string(child) + "-0", history + ".tmp-x-0"};
  for (const auto& name : stale) std::ofstream(dir.path() / name) << "{\"partial";
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "{}";
  config::StateSettings settings;
  settings.SellerHistoryFile = (dir.path() / history).string();
  test::LogCapture log;

  auto store = open_seller_history(settings, nullptr);
  ASSERT_TRUE(store);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_NE(log.text().find("Removed 3 temporary files left beside "), std::string::npos) << log.text();
}

}  // namespace
}  // namespace nd::services
