/*
 * Turns the text of a .env file into environment variables in stages: the file is read whole, its
 * lines are parsed into pairs, and only then are variables set. Because parsing finishes first, a
 * bad line ends the load before the environment is touched. Errors travel up as results, gaining
 * the line number on the way, until seed_environment reduces them to one log line. Seeding has to
 * run before the settings are loaded for them to see these values.
 */
#include "config/dotenv.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/ascii.hpp"
#include "core/file_text.hpp"
#include "core/log.hpp"

namespace nd::config {
namespace {

using ascii::trim;

bool valid_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// After a closing quote only blanks or a comment may follow.
bool only_comment_left(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest[0] == '#';
}

Result<std::string> parse_value(std::string_view raw) {
  std::string_view v = trim(raw);
  if (v.empty()) return std::string();
  if (v[0] == '\'') {
    auto close = v.find('\'', 1);
    if (close == std::string_view::npos || !only_comment_left(v.substr(close + 1))) {
      return fail("unterminated single-quoted value");
    }
    // The opening quote is at 0, so close - 1 is the length: 'ab' closes at 3 and yields two
    // characters.
    return std::string(v.substr(1, close - 1));
  }
  if (v[0] == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        if (!only_comment_left(v.substr(i + 1))) return fail("text after closing quote");
        return out;
      }
      // An escape consumes two characters, so an escaped quote cannot end the value: "a\" runs to
      // the end of the line and is reported as unterminated.
      if (c == '\\' && i + 1 < v.size()) {
        char e = v[++i];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          default:
            out += '\\';
            out += e;
        }
        continue;
      }
      out += c;
    }
    return fail("unterminated double-quoted value");
  }
  // Unquoted: a '#' preceded by a blank starts a comment.
  for (std::size_t i = 1; i < v.size(); ++i) {
    // The blank is required so that values may contain '#': "a #b" gives "a", while "a#b" stays
    // whole.
    if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) return std::string(trim(v.substr(0, i)));
  }
  return std::string(v);
}

Result<std::string> read_whole(const std::string& path) {
  auto text = read_file_text(path);
  if (!text) return failf("{} {}: {}", text.error().op, path, std::strerror(text.error().err));
  return std::move(*text);
}

}  // namespace

Result<EnvEntries> parse_dot_env(std::string_view text) {
  EnvEntries entries;
  std::size_t line_no = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // On a last line without a newline nl is npos, and substr then takes all that is left.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Both prefixes are seven characters long. The blank is part of the match, so "exported=1"
    // still sets a variable named exported.
    if (line.starts_with("export ") || line.starts_with("export\t")) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return failf("line {}: no '=' in setting", line_no);
    std::string_view name = trim(line.substr(0, eq));
    if (!valid_name(name)) return failf("line {}: invalid variable name", line_no);
    auto value = parse_value(line.substr(eq + 1));
    if (!value) return failf("line {}: {}", line_no, value.error().message());
    entries.emplace_back(std::string(name), std::move(*value));
  }
  return entries;
}

Status load_dot_env(const std::string& path) {
  auto text = read_whole(path);
  if (!text) return std::unexpected(text.error());
  auto entries = parse_dot_env(*text);
  if (!entries) return wrap(path, entries.error());
  // Last line of a repeated name wins; the environment always wins.
  std::map<std::string, std::string> settings;
  // Repeats must be merged before setenv, which keeps an existing value: for A=1 then A=2 the map
  // holds 2, but setting line by line would leave 1.
  for (auto& [name, value] : *entries) settings[name] = std::move(value);
  for (const auto& [name, value] : settings) {
    if (::setenv(name.c_str(), value.c_str(), /*overwrite=*/0) != 0) {
      return failf("set {}: {}", name, std::strerror(errno));
    }
  }
  return ok();
}

void seed_environment() {
  if (!load_dot_env("../.env")) log::info("Warning: .env file not found, using system environment variables");
}

}  // namespace nd::config
