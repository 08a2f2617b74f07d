#pragma once
// How a crawl's record IDs merge into a seller's stored history: the table
// every history store is checked against.

#include <cstdint>
#include <numeric>
#include <vector>

namespace nd::test {

using RecordIDs = std::vector<std::int64_t>;

inline RecordIDs id_range(std::int64_t from, std::int64_t to) {
  RecordIDs ids(static_cast<std::size_t>(to - from + 1));
  std::iota(ids.begin(), ids.end(), from);
  return ids;
}

struct HistoryMergeCase {
  const char* name;
  RecordIDs before;  // the seller's stored entry
  RecordIDs crawl;   // what the crawl saw
  RecordIDs after;
};

inline std::vector<HistoryMergeCase> history_merge_cases() {
  RecordIDs tenNewThenForty = id_range(1001, 1010);
  for (auto id : id_range(1, 40)) tenNewThenForty.push_back(id);
  return {
      {"stored 1 2 3, crawl 3 4", {1, 2, 3}, {3, 4}, {3, 4, 1, 2}},
      {"stored 1..50, ten new", id_range(1, 50), id_range(1001, 1010), tenNewThenForty},
      {"a stored duplicate not seen again stays twice", {7, 7, 8}, {8, 1}, {8, 1, 7, 7}},
      {"a crawl that saw nothing keeps the old list", {5, 6}, {}, {5, 6}},
      {"an empty entry takes the crawl", {}, {9}, {9}},
      {"a long crawl of a known seller is cut too", {1}, id_range(100, 199), id_range(100, 149)},
  };
}

}  // namespace nd::test
