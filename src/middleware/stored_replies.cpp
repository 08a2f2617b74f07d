#include "middleware/stored_replies.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/copying_writer.hpp"

namespace nd::middleware {
namespace {

// A kept reply: what its handler set, and the version it was built from.
struct Kept {
  std::string version;
  std::vector<http::Headers::Field> headers;  // the handler's, Content-Type among them
  std::shared_ptr<const std::string> body;
  bool streamed = false;  // sent again as a stream, framed as the first time
  std::size_t gather_bytes = 0;

  std::size_t size() const {
    std::size_t n = version.size() + body->size();
    for (const auto& [name, value] : headers) n += name.size() + value.size();
    return n;
  }
};

// Pieces of a kept body sent again as a stream.
constexpr std::size_t kReplayPiece = 64 * 1024;

void replay(const Kept& kept, http::Response& res) {
  for (const auto& [name, value] : kept.headers) res.headers().add(name, value);
  if (kept.streamed) {
    res.stream(
        200,
        [body = kept.body](http::BodyWriter& out) {
          for (std::size_t at = 0; at < body->size(); at += kReplayPiece) {
            if (!out.write(std::string_view(*body).substr(at, kReplayPiece))) return;
          }
        },
        kept.gather_bytes);
  } else {
    res.write(200, res.headers().get("Content-Type"), *kept.body);
  }
  res.set_data_version(kept.version);
}

// The fields the handler added: those not there before it ran (the outer
// middleware's, such as CORS, depend on the request and are set again).
std::vector<http::Headers::Field> added_fields(const std::vector<http::Headers::Field>& before,
                                               const http::Headers& after) {
  std::vector<http::Headers::Field> added;
  for (const auto& field : after.fields()) {
    if (std::find(before.begin(), before.end(), field) == before.end()) added.push_back(field);
  }
  return added;
}

}  // namespace

// Replies by target, least recently used first out, within a byte budget.
class StoredReplies::Store {
 public:
  Store(std::size_t budget, CurrentDataVersion current) : budget_(budget), current_(std::move(current)) {}

  bool enabled() const { return budget_ > 0; }
  // One reply may take an eighth of the budget, so a few large ones (the
  // export) do not push out every search.
  std::size_t largest() const { return budget_ / 8; }
  std::optional<std::string> current_version() const { return current_(); }

  std::shared_ptr<const Kept> find(const std::string& target) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(target);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Forgets the reply unless another has taken its place meanwhile.
  void drop(const std::string& target, const std::shared_ptr<const Kept>& stale) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(target);
    if (it != index_.end() && it->second->second == stale) erase(it);
  }

  void keep(const std::string& target, Kept kept) {
    const std::size_t size = target.size() + kept.size();
    if (size > largest()) return;
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(target); it != index_.end()) erase(it);
    order_.emplace_front(target, std::make_shared<const Kept>(std::move(kept)));
    index_.emplace(target, order_.begin());
    bytes_ += size;
    while (bytes_ > budget_ && !order_.empty()) erase(index_.find(order_.back().first));
  }

  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  std::atomic<std::uint64_t> hits{0}, misses{0};

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const Kept>>;
  using Index = std::unordered_map<std::string, std::list<Entry>::iterator>;

  void erase(Index::iterator it) {
    bytes_ -= it->first.size() + it->second->second->size();
    order_.erase(it->second);
    index_.erase(it);
  }

  const std::size_t budget_;
  const CurrentDataVersion current_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;
  Index index_;
  std::size_t bytes_ = 0;
};

StoredReplies::StoredReplies(std::size_t budget_bytes, CurrentDataVersion current)
    : store_(std::make_shared<Store>(budget_bytes, std::move(current))) {}

StoredReplies::~StoredReplies() = default;

std::uint64_t StoredReplies::hits() const { return store_->hits.load(); }
std::uint64_t StoredReplies::misses() const { return store_->misses.load(); }
std::size_t StoredReplies::bytes() const { return store_->bytes(); }

http::Middleware StoredReplies::middleware() {
  return [store = store_](const http::Request& req, http::Response& res, const http::Next& next) {
    if (!store->enabled() || req.method() != "GET") return next();
    // The target as sent: another spelling is another entry, never a wrong one.
    const std::string target = req.raw_target();
    if (auto kept = store->find(target)) {
      if (store->current_version() == kept->version) {
        ++store->hits;
        return replay(*kept, res);
      }
      ++store->misses;
      store->drop(target, kept);
    }

    const auto before = res.headers().fields();
    next();
    if (res.status() != 200 || res.data_version().empty() || res.subscribing()) return;
    Kept kept{res.data_version(), added_fields(before, res.headers()), nullptr, res.streaming(), res.gather_bytes()};
    if (!res.streaming()) {
      kept.body = std::make_shared<const std::string>(res.body());
      return store->keep(target, std::move(kept));
    }
    res.stream(
        200,
        [plain = res.producer(), store, target, kept = std::move(kept)](http::BodyWriter& out) mutable {
          http::CopyingWriter copy(out, store->largest());
          plain(copy);
          if (std::string* whole = copy.whole()) {
            kept.body = std::make_shared<const std::string>(std::move(*whole));
            store->keep(target, std::move(kept));
          }
        },
        res.gather_bytes());
  };
}

}  // namespace nd::middleware
