#pragma once
// The settings the process runs with, by variable name, for the start-up
// log. Secrets (passwords, the consumer secret, API keys) show only whether
// they are set.

#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace nd::config {

// In the order of the settings table in README.md.
std::vector<std::pair<std::string, std::string>> effective_settings(const Config& cfg);

// Logs them, one "setting NAME=value" line each.
void log_effective_settings(const Config& cfg);

}  // namespace nd::config
