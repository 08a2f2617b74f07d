#pragma once
// Every setting the process reads, declared once: its variable, its
// default, the kind of value it takes (with bounds for numbers) and the
// field of Config it fills. Loading, the warning for a bad value, the
// start-up "setting NAME=value" lines and the settings table in README.md
// (checked by a test) all follow from this table. A new setting is one
// entry in settings_table.cpp, plus the field it fills.

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nd::config {

struct Config;

enum class Kind { text, secret, count, milliseconds, seconds, mebibytes, choice };

// A checked value: the text (text, secret), the whole number (count,
// milliseconds, seconds, mebibytes) or the index of the choice.
using SettingValue = std::variant<std::string, long long>;

struct Setting {
  std::string_view name;
  Kind kind;
  std::string fallback;  // the default, written as in the environment
  // Numbers: the accepted range.
  long long min = 0;
  long long max = 0;
  // Choices: the accepted words, in the order of the field's enum.
  std::vector<std::string_view> choices;
  std::function<void(Config&, const SettingValue&)> fill;
  // The value for the start-up line; whether it is set, for a secret.
  std::function<std::string(const Config&)> show;
};

// The default of a count derived from the machine (the cores, the
// database connections) unless it is set.
inline constexpr std::string_view kAuto = "auto";

// No upper bound.
inline constexpr long long kUnbounded = std::numeric_limits<long long>::max();

// In the order of the settings table in README.md.
const std::vector<Setting>& settings_table();

// The value of `text` for the setting; false when it is not one the
// setting accepts. Empty text is the setting's default.
bool check_setting(const Setting& setting, std::string_view text, SettingValue& out);

// The warning logged when a variable holds a value the setting refuses.
std::string bad_value_warning(const Setting& setting);

}  // namespace nd::config
