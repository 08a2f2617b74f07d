/*
 * Reads where local state is kept, and names the history store for display.
 */
#include "config/state_settings.hpp"

#include "config/config.hpp"

namespace nd::config {

StateSettings load_state_settings() {
  StateSettings s;
  s.TokenFile = getEnv("DISCOGS_TOKEN_FILE", s.TokenFile);
  s.SellerHistoryFile = getEnv("SELLER_HISTORY_FILE", s.SellerHistoryFile);
  // The match is exact and case-sensitive, so "Database" leaves the file store in place.
  if (getEnv("SELLER_HISTORY_STORE", "file") == "database") s.SellerHistoryStore = HistoryStore::database;
  return s;
}

const char* history_store_name(HistoryStore store) {
  return store == HistoryStore::database ? "database" : "file";
}

}  // namespace nd::config
