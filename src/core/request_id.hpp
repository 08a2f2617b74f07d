#pragma once
// The id of the request a thread is serving. The server sets it while a
// worker serves a request (and while a streamed reply is produced); the
// process log, the statement log and outgoing calls read it, so that every
// line and call a request causes can be told apart from another's.

#include <string>
#include <string_view>

namespace nd::request_id {

// At most this long; only [A-Za-z0-9._:-].
inline constexpr std::size_t kMaxLength = 128;

// A fresh id: 128 random bits as 32 hex digits.
std::string generate();
// Whether an id a trusted proxy sent may be used as it is.
bool acceptable(std::string_view id);

// The id of the request this thread serves; empty when none.
const std::string& current();

// Sets the current id for the life of the scope (restoring the one before).
class Scope {
 public:
  explicit Scope(std::string id);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::string previous_;
};

}  // namespace nd::request_id
