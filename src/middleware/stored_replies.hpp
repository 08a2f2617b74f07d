#pragma once
// Replies built from stored data, kept and sent again while the data
// version holds.
//
// A GET answered 200 with a data version (Response::data_version) is kept
// under its target, with the headers its handler set. The next GET of the
// same target reads the current version first: when it is the kept one,
// the kept reply is sent and the handler does not run; otherwise the entry
// goes and the handler answers. This is exact for the same reason the
// reply's tag is: the version is read before the data it was built from,
// so a kept reply is never newer than its version, and a version that
// still holds means nothing was written since.
//
// Chained inside the reply-encoding middleware, which then tags, answers
// 304 and compresses a kept reply like a fresh one. Memory is bounded by
// bytes; the least recently used replies go first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/router.hpp"

namespace nd::middleware {

// The data version as of now (the text of Response::data_version), or none
// when the database keeps none or cannot say.
using CurrentDataVersion = std::function<std::optional<std::string>()>;

class StoredReplies {
 public:
  // `budget_bytes` 0 keeps nothing and reads no version.
  StoredReplies(std::size_t budget_bytes, CurrentDataVersion current);
  ~StoredReplies();
  StoredReplies(const StoredReplies&) = delete;
  StoredReplies& operator=(const StoredReplies&) = delete;

  http::Middleware middleware();

  std::uint64_t hits() const;
  std::uint64_t misses() const;  // a kept reply whose version had moved
  std::size_t bytes() const;

 private:
  class Store;
  std::shared_ptr<Store> store_;
};

}  // namespace nd::middleware
