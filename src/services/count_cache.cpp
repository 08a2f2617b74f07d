#include "services/count_cache.hpp"

#include <functional>
#include <utility>

namespace nd::services {

std::optional<std::int64_t> CountCache::find(const std::string& key, const models::DataVersion& version) {
  std::lock_guard lock(mu_);
  auto it = index_.find(Key{key, version});
  if (it == index_.end()) return std::nullopt;
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->count;
}

void CountCache::keep(std::string key, const models::DataVersion& version, std::int64_t count) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  Key k{std::move(key), version};
  if (auto it = index_.find(k); it != index_.end()) {
    it->second->count = count;
    recent_.splice(recent_.begin(), recent_, it->second);
    return;
  }
  if (recent_.size() >= capacity_) {
    index_.erase(recent_.back().key);
    recent_.pop_back();
  }
  recent_.push_front(Entry{k, count});
  index_.emplace(std::move(k), recent_.begin());
}

void CountCache::saw(const models::DataVersion& version) {
  std::lock_guard lock(mu_);
  last_seen_ = version;
}

std::optional<models::DataVersion> CountCache::last_seen() const {
  std::lock_guard lock(mu_);
  return last_seen_;
}

std::size_t CountCache::size() const {
  std::lock_guard lock(mu_);
  return recent_.size();
}

std::size_t CountCache::KeyHash::operator()(const Key& k) const {
  std::size_t h = std::hash<std::string>{}(k.statement);
  h ^= std::hash<std::int64_t>{}(k.version.writes) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::int64_t>{}(k.version.mark) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::string count_key(const database::Statement& count) {
  // NUL cannot occur in SQL text or in a value PostgreSQL accepts, so the
  // parts cannot run into each other.
  std::string key = count.sql;
  for (const database::Param& p : count.params) {
    key += '\0';
    if (p.text) {
      key += 'v';
      key += *p.text;
    } else {
      key += 'n';
    }
  }
  return key;
}

}  // namespace nd::services
