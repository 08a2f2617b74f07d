#pragma once
// Where the process keeps its local state: the marketplace token file and
// the seller history, so that instances on several machines can share them.

#include <string>

namespace nd::config {

enum class HistoryStore { file, database };

struct StateSettings {
  // DISCOGS_TOKEN_FILE: the marketplace access token; relative to the
  // working directory unless absolute.
  std::string TokenFile = "discogs_token.json";
  // SELLER_HISTORY_FILE: the seller history when it is kept in a file.
  std::string SellerHistoryFile = "user_inventories.json";
  // SELLER_HISTORY_STORE: "file" (the default) or "database" (the
  // seller_history table, shared by every instance on the database).
  HistoryStore SellerHistoryStore = HistoryStore::file;
};

// Reads the settings above; an unset or empty value takes the default, and
// so does a store other than "database".
StateSettings load_state_settings();

// "file" or "database".
const char* history_store_name(HistoryStore store);

}  // namespace nd::config
