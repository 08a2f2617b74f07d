/*
 * Turns a filled Config back into name and value pairs through each table row's show function, so
 * the log follows table order and secrets stay masked.
 */
#include "config/effective_settings.hpp"

#include "config/settings_table.hpp"
#include "core/log.hpp"

namespace nd::config {

std::vector<std::pair<std::string, std::string>> effective_settings(const Config& cfg) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Setting& setting : settings_table()) out.emplace_back(setting.name, setting.show(cfg));
  return out;
}

void log_effective_settings(const Config& cfg) {
  for (const auto& [name, value] : effective_settings(cfg)) log::info("setting {}={}", name, value);
}

}  // namespace nd::config
