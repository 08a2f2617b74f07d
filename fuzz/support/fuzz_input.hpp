#pragma once
// What every harness shares: the input as text, a split at the first line
// (for harnesses that take a parameter and a payload), a property check
// that fails loudly, and a private scratch folder for file readers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

namespace nd::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first line (its "\n" or "\r\n" removed) and everything after it; the
// whole input and nothing when there is no line feed.
inline std::pair<std::string_view, std::string_view> first_line(std::string_view s) {
  auto nl = s.find('\n');
  if (nl == std::string_view::npos) return {s, {}};
  std::string_view line = s.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return {line, s.substr(nl + 1)};
}

// A broken property is a finding: say which one and stop the process the
// way a sanitizer would, so both libFuzzer and the replay report it.
[[noreturn]] inline void property_failed(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property failed: %s\n  input/detail: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  __builtin_trap();
}

#define ND_FUZZ_EXPECT(cond, detail) \
  ((cond) ? void(0) : ::nd::fuzz::property_failed(#cond, (detail)))

// A folder of this process's own for harnesses of file readers; removed
// at exit.
const std::filesystem::path& scratch_dir();

}  // namespace nd::fuzz
