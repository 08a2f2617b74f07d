#include "middleware/reply_encoding.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/ascii.hpp"
#include "http/content_coding.hpp"
#include "http/copying_writer.hpp"
#include "http/entity_tag.hpp"

namespace nd::middleware {
namespace {

bool compressible(std::string_view content_type) {
  const std::string_view type = content_type.substr(0, content_type.find(';'));
  return ascii::iequals(type, "application/json") || ascii::iequals(type, "text/csv");
}

// Coded streams of stored data by tag: the tag names the data version, so a
// kept reply is right for exactly the requests that carry the same tag.
// The oldest goes first.
class KeptReplies {
 public:
  explicit KeptReplies(ReplyEncodingLimits limits) : limits_(limits) {}

  std::shared_ptr<const std::string> find(const std::string& tag) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, body] : kept_) {
      if (key == tag) return body;
    }
    return nullptr;
  }

  void keep(std::string tag, std::string body) {
    if (limits_.kept_replies == 0) return;
    std::lock_guard lock(mutex_);
    for (const auto& entry : kept_) {
      if (entry.first == tag) return;
    }
    if (kept_.size() >= limits_.kept_replies) kept_.pop_front();
    kept_.emplace_back(std::move(tag), std::make_shared<const std::string>(std::move(body)));
  }

  std::size_t largest() const { return limits_.kept_reply_bytes; }

 private:
  const ReplyEncodingLimits limits_;
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> kept_;
};

// Passes a streamed body through gzip to the connection's writer, keeping
// a copy of the coded bytes while they fit.
class GzipWriter final : public http::BodyWriter {
 public:
  GzipWriter(http::BodyWriter& out, std::size_t keep_up_to) : coded_(out, keep_up_to) {}

  bool write(std::string_view piece) override { return send(gzip_.push(piece)); }
  bool finish() { return send(gzip_.finish()); }

  // The whole coded body, when every piece reached the client and it fit.
  std::string* kept() { return coded_.whole(); }

 private:
  bool send(const std::string& coded) { return coded.empty() ? coded_.ok() : coded_.write(coded); }

  http::GzipStream gzip_;
  http::CopyingWriter coded_;
};

// The method, target and coding a tag stands for.
std::string request_form(const http::Request& req, bool gzip) {
  return req.method() + ' ' + req.raw_target() + (gzip ? " gzip" : " identity");
}

void answer_not_modified(http::Response& res) {
  auto& h = res.headers();
  h.erase("Content-Type");
  h.erase("Content-Disposition");
  h.erase("Content-Encoding");
  res.empty(304);
}

void compress(const http::Request&, http::Response& res, const std::shared_ptr<KeptReplies>& kept_replies,
              const std::string& kept_as) {
  const std::string content_type = res.headers().get("Content-Type");
  res.headers().set("Content-Encoding", "gzip");
  if (!res.streaming()) {
    res.write(res.status(), content_type, http::gzip(res.body()));
    return;
  }
  if (!kept_as.empty()) {
    if (auto body = kept_replies->find(kept_as)) {
      res.write(res.status(), content_type, *body);
      return;
    }
  }
  // Deflate emits a block whenever its window fills, so the pieces keep
  // flowing to the client (and the server's gathering) without flushes that
  // would cost ratio; the rest goes out at the end.
  res.stream(
      res.status(),
      [plain = res.producer(), kept_replies, kept_as](http::BodyWriter& out) {
        GzipWriter gzip(out, kept_as.empty() ? 0 : kept_replies->largest());
        plain(gzip);
        gzip.finish();
        if (std::string* whole = gzip.kept(); whole && !kept_as.empty()) kept_replies->keep(kept_as, std::move(*whole));
      },
      res.gather_bytes());
}

}  // namespace

http::Middleware reply_encoding(ReplyEncodingLimits limits) {
  auto kept_replies = std::make_shared<KeptReplies>(limits);
  return [kept_replies](const http::Request& req, http::Response& res, const http::Next& next) {
    next();
    if (res.status() < 200 || res.status() == 204 || res.status() == 304) return;
    auto& h = res.headers();
    const bool codable = compressible(h.get("Content-Type"));
    const bool gzip = codable && http::accepts_gzip(req.header("Accept-Encoding"));
    const bool coded = gzip && (res.streaming() || res.body().size() >= kCompressAtLeast);
    if (codable) http::vary_on_accept_encoding(h);

    // Only a GET's 200 is tagged and answered conditionally.
    const bool from_data = req.method() == "GET" && res.status() == 200 && !res.data_version().empty();
    if (from_data) {
      h.set("ETag", http::weak_tag(res.data_version(), request_form(req, gzip)));
    } else if (coded && h.has("ETag") && !h.get("ETag").starts_with("W/")) {
      // A strong tag names bytes: the coded ones are others.
      std::string tag = h.get("ETag");
      tag.insert(tag.size() - 1, "-gzip");
      h.set("ETag", tag);
    }
    const std::string tag = h.get("ETag");
    if (req.method() == "GET" && res.status() == 200 && !tag.empty() &&
        http::none_match_names(req.header("If-None-Match"), tag)) {
      return answer_not_modified(res);
    }

    if (coded) compress(req, res, kept_replies, from_data && res.streaming() ? tag : std::string());
  };
}

}  // namespace nd::middleware
