#pragma once
// Where the process keeps its local state: the marketplace token file and
// the seller history, so that instances on several machines can share them.

#include <string>

namespace nd::config {

// In the order of SELLER_HISTORY_STORE's choices.
enum class HistoryStore { file, database };

struct StateSettings {
  // The marketplace access token; relative to the working directory unless
  // absolute.
  std::string TokenFile;
  // The seller history when it is kept in a file.
  std::string SellerHistoryFile;
  // A file (the default) or the seller_history table, shared by every
  // instance on the database.
  HistoryStore SellerHistoryStore{};
};

// "file" or "database".
const char* history_store_name(HistoryStore store);

}  // namespace nd::config
