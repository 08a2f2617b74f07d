/*
 * Exercises the JSON file that keeps, for each seller, the date of the last crawl and a list of
 * record IDs. The fixture gives every test its own temporary folder, so histories never mix
 * between tests. Most tests store data through UpdateUserInventory, which loads the file, merges
 * the new IDs and saves it again, and then look at the result through GetUserInventory or as raw
 * bytes. Content that cannot be decoded must stop an update before it writes.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/timestamp.hpp"
#include "scraper/inventory.hpp"
#include "support/history_merge_cases.hpp"
#include "support/temp_dir.hpp"

namespace nd::scraper {
namespace {

using IDs = std::vector<std::int64_t>;

// Binary mode keeps the bytes as they are, which the exact layout comparisons depend on.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

using test::id_range;

// Local date, not UTC, because that is what an update is expected to store as last_inventory.
std::string today() { return local_date_text(std::chrono::system_clock::now()); }

class HistoryFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path file() const { return dir.path() / "user_inventories.json"; }

  // Uses EXPECT because the fatal ASSERT macros return without a value and do not compile in a
  // function that returns one. After a failed read it yields an empty list and the test goes on.
  IDs stored(const std::string& seller) {
    auto entry = GetUserInventory(file(), seller);
    EXPECT_TRUE(entry) << entry.error().message();
    return entry ? entry->RecordIDs : IDs{};
  }
};

TEST_F(HistoryFile, NoFileMeansNoHistoryAndTheFirstUpdateCreatesIt) {
  auto entry = GetUserInventory(file(), "alice");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->LastInventory, "");
  EXPECT_TRUE(entry->RecordIDs.empty());

  // With the umask cleared, the mode checked below is the one the update itself asked for. The
  // umask belongs to the whole process, so it is restored before an assertion can leave the test.
  mode_t old = ::umask(0);
  auto updated = UpdateUserInventory(file(), "alice", {3, 1});
  ::umask(old);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(readFile(file()), "{\n    \"alice\": {\n        \"last_inventory\": \"" + today() +
                                  "\",\n        \"record_ids\": [\n            3,\n            1\n        ]\n    }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(HistoryFile, LayoutSortsSellersByteWiseAndWritesEmptyListsAsNull) {
  ASSERT_TRUE(UpdateUserInventory(file(), "zed", {}));
  ASSERT_TRUE(UpdateUserInventory(file(), "Zed <&>", {7}));
  ASSERT_TRUE(UpdateUserInventory(file(), "alice", {}));
  std::string d = today();
  // The sellers were added as zed, Zed, alice. Byte order puts "Zed <&>" first because Z is 0x5A
  // and a is 0x61.
  EXPECT_EQ(readFile(file()), "{\n"
                              "    \"Zed \\u003c\\u0026\\u003e\": {\n"
                              "        \"last_inventory\": \"" + d + "\",\n"
                              "        \"record_ids\": [\n"
                              "            7\n"
                              "        ]\n"
                              "    },\n"
                              "    \"alice\": {\n"
                              "        \"last_inventory\": \"" + d + "\",\n"
                              "        \"record_ids\": null\n"
                              "    },\n"
                              "    \"zed\": {\n"
                              "        \"last_inventory\": \"" + d + "\",\n"
                              "        \"record_ids\": null\n"
                              "    }\n"
                              "}");
  // null reads back as an empty list, and names are exact.
  EXPECT_TRUE(stored("zed").empty());
  EXPECT_TRUE(stored("Zed").empty());
  EXPECT_EQ(stored("Zed <&>"), IDs{7});
}

TEST_F(HistoryFile, MergePutsTheNewCrawlFirstAndCutsToFifty) {
  for (const auto& c : test::history_merge_cases()) {
    // Each case saves its own starting history for the same seller, so IDs from the previous case
    // take no part in the merge.
    ASSERT_TRUE(SaveInventoryJSON(file(), {{"s", {"2024-01-01", c.before}}}));
    ASSERT_TRUE(UpdateUserInventory(file(), "s", c.crawl));
    EXPECT_EQ(stored("s"), c.after) << c.name;
  }
}

TEST_F(HistoryFile, FirstUpdateOfASellerKeepsEveryID) {
  ASSERT_TRUE(UpdateUserInventory(file(), "other", {1}));
  // The cut to fifty belongs to merging with an existing history. This seller is new to a file
  // that already exists, so all 120 IDs stay.
  ASSERT_TRUE(UpdateUserInventory(file(), "s", id_range(1, 120)));
  EXPECT_EQ(stored("s"), id_range(1, 120));
  EXPECT_EQ(stored("other"), IDs{1});
}

TEST_F(HistoryFile, UnreadableContentFailsReadsAndUpdatesWithoutWriting) {
  // A cut-off object, an array at the top level, text where the ID list belongs, a fractional ID
  // and a number as the date. All but the first are valid JSON, so the types have to be checked
  // too.
  const char* broken[] = {"{\"alice\": ", "[1, 2]", "{\"alice\": {\"record_ids\": \"1,2\"}}",
                          "{\"alice\": {\"record_ids\": [1.5]}}", "{\"alice\": {\"last_inventory\": 20240101}}"};
  for (const char* content : broken) {
    writeFile(file(), content);
    auto entry = GetUserInventory(file(), "alice");
    ASSERT_FALSE(entry) << content;
    EXPECT_TRUE(entry.error().message().starts_with("failed to load inventory: failed to unmarshal inventory: "))
        << entry.error().message();
    auto updated = UpdateUserInventory(file(), "alice", {1});
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().message().starts_with("failed to load inventory: failed to unmarshal inventory: "));
    // Identical bytes show that the failed update did not replace the content with a fresh
    // history.
    EXPECT_EQ(readFile(file()), content);
  }
}

TEST_F(HistoryFile, NullFileCountsAsEmpty) {
  writeFile(file(), "null");
  ASSERT_TRUE(GetUserInventory(file(), "alice"));
  ASSERT_TRUE(UpdateUserInventory(file(), "alice", {4}));
  EXPECT_EQ(stored("alice"), IDs{4});
}

TEST_F(HistoryFile, FailedWriteIsReportedAndLeavesNoTemporaryFile) {
  // The parent folder does not exist, so the write must fail. The check for an empty directory
  // also shows that the folder is not created on the way.
  auto saved = SaveInventoryJSON(dir.path() / "missing-folder" / "user_inventories.json", {{"s", {"2024-01-01", {1}}}});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("failed to write inventory file: ")) << saved.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Every thread has its own seller, but all of them rewrite one file. If loading, merging and
// saving were not one exclusive step, a thread could save over another seller's update.
TEST_F(HistoryFile, ConcurrentUpdatesAreAllKept) {
  constexpr int kSellers = 6;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSellers; ++s) {
    threads.emplace_back([this, s] {
      for (int r = 0; r < kRounds; ++r) {
        // The IDs are unique across threads and rounds: seller 2 stores 203 in round 3.
        auto updated = UpdateUserInventory(file(), "seller" + std::to_string(s), {s * 100 + r});
        EXPECT_TRUE(updated) << updated.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();

  auto inventory = LoadInventoryJSON(file());
  ASSERT_TRUE(inventory);
  ASSERT_EQ(inventory->size(), static_cast<std::size_t>(kSellers));
  for (int s = 0; s < kSellers; ++s) {
    IDs want;
    // The newest crawl goes first, so the expected list counts down: seller 2 ends with 209, 208,
    // and so on to 200. Ten IDs stay below the cut to fifty.
    for (int r = kRounds - 1; r >= 0; --r) want.push_back(s * 100 + r);
    EXPECT_EQ(inventory->at("seller" + std::to_string(s)).RecordIDs, want);
  }
  // Only the history file is left: every temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace nd::scraper
