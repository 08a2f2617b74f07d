#include "config/config.hpp"

#include <cstdlib>

#include "config/settings_table.hpp"
#include "core/log.hpp"

namespace nd::config {

std::string getEnv(std::string_view key, std::string_view def) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(key).c_str());
  if (value == nullptr || *value == '\0') return std::string(def);
  return value;
}

namespace {

// Each setting from `read(name)`; in table order, since a setting may read
// one above it (DB_REPLICAS reads DB_PORT).
template <class Read>
Config fill(Read read) {
  Config config;
  for (const Setting& setting : settings_table()) {
    SettingValue value;
    if (!check_setting(setting, read(setting.name), value)) {
      log::info("{}", bad_value_warning(setting));
      check_setting(setting, "", value);
    }
    setting.fill(config, value);
  }
  return config;
}

}  // namespace

std::shared_ptr<const Config> Load() {
  return std::make_shared<const Config>(fill([](std::string_view name) { return getEnv(name, ""); }));
}

Config defaults() {
  return fill([](std::string_view) { return std::string(); });
}

}  // namespace nd::config
