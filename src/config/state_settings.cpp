/*
 * Turns the store choice into its settings word, "file" unless database.
 */
#include "config/state_settings.hpp"

namespace nd::config {

const char* history_store_name(HistoryStore store) {
  return store == HistoryStore::database ? "database" : "file";
}

}  // namespace nd::config
