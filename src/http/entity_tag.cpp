#include "http/entity_tag.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace nd::http {
namespace {

// FNV-1a, 64 bits: the tags only need to tell apart replies of one route.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The opaque part of a tag ("W/" and the quotes removed).
std::string_view opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return tag.substr(1, tag.size() - 2);
  return {};
}

}  // namespace

std::string strong_tag_of(std::string_view bytes) { return fmt::format("\"{:016x}-{:x}\"", fnv1a(bytes), bytes.size()); }

std::string weak_tag(std::string_view version, std::string_view form) {
  return fmt::format("W/\"{}-{:016x}\"", version, fnv1a(form));
}

bool none_match_names(std::string_view if_none_match, std::string_view tag) {
  const std::string_view wanted = opaque(tag);
  if (wanted.empty()) return false;
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < if_none_match.size() && (if_none_match[i] == ' ' || if_none_match[i] == '\t' || if_none_match[i] == ','))
      ++i;
  };
  skip_space();
  if (if_none_match.substr(i).starts_with('*')) return true;
  while (i < if_none_match.size()) {
    // One entity-tag: [W/] DQUOTE etagc* DQUOTE; a comma may sit inside
    // the quotes, so the list is read by quotes, not split at commas.
    std::size_t start = i;
    if (if_none_match.substr(i).starts_with("W/")) i += 2;
    if (i >= if_none_match.size() || if_none_match[i] != '"') return false;
    const std::size_t close = if_none_match.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (opaque(if_none_match.substr(start, close + 1 - start)) == wanted) return true;
    i = close + 1;
    skip_space();
  }
  return false;
}

}  // namespace nd::http
