#include "config/dotenv.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include "core/log.hpp"

namespace nd::config {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

bool validName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// After a closing quote only blanks or a comment may follow.
bool onlyCommentLeft(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest[0] == '#';
}

Result<std::string> parseValue(std::string_view raw) {
  std::string_view v = trim(raw);
  if (v.empty()) return std::string();
  if (v[0] == '\'') {
    auto close = v.find('\'', 1);
    if (close == std::string_view::npos || !onlyCommentLeft(v.substr(close + 1))) {
      return fail("unterminated single-quoted value");
    }
    return std::string(v.substr(1, close - 1));
  }
  if (v[0] == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        if (!onlyCommentLeft(v.substr(i + 1))) return fail("text after closing quote");
        return out;
      }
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
    if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) return std::string(trim(v.substr(0, i)));
  }
  return std::string(v);
}

// POSIX reads so that a directory or an unreadable file is an error.
Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failf("open {}: {}", path, std::strerror(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failf("read {}: {}", path, std::strerror(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<EnvEntries> parseDotEnv(std::string_view text) {
  EnvEntries entries;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ") || line.starts_with("export\t")) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return failf("line {}: no '=' in setting", lineNo);
    std::string_view name = trim(line.substr(0, eq));
    if (!validName(name)) return failf("line {}: invalid variable name", lineNo);
    auto value = parseValue(line.substr(eq + 1));
    if (!value) return failf("line {}: {}", lineNo, value.error().message());
    entries.emplace_back(std::string(name), std::move(*value));
  }
  return entries;
}

Status loadDotEnv(const std::string& path) {
  auto text = readWhole(path);
  if (!text) return std::unexpected(text.error());
  auto entries = parseDotEnv(*text);
  if (!entries) return wrap(path, entries.error());
  // Last line of a repeated name wins; the environment always wins.
  std::map<std::string, std::string> settings;
  for (auto& [name, value] : *entries) settings[name] = std::move(value);
  for (const auto& [name, value] : settings) {
    if (::setenv(name.c_str(), value.c_str(), /*overwrite=*/0) != 0) {
      return failf("set {}: {}", name, std::strerror(errno));
    }
  }
  return ok();
}

void seedEnvironment() {
  if (!loadDotEnv("../.env")) log::info("Warning: .env file not found, using system environment variables");
}

}  // namespace nd::config
