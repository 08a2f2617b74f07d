#pragma once
// Errors travel as values. Each layer wraps the error it passes up with a
// short lower-case context ("failed to make request: <cause>"); only the
// outermost caller logs. The cause stays attached for inspection.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nd {

// What a caller may need to tell apart without parsing messages.
enum class ErrorKind {
  generic,
  not_found,         // a first-row query found no row
  unique_violation,  // the database refused a duplicate key
  timeout,           // an outside exchange ran past its time limit
  connection,        // the database server could not be reached or went away
  busy,              // the database refused for now (lock or statement time-out,
                     // serialisation failure, deadlock): the same work may pass later
  commit_unknown,    // a commit was sent but its answer was lost: it may or may not have happened
};

// Whether the same work, tried again later, may succeed: the database busy
// or away, or a wait that ran out. A refusal of the data itself is not.
inline bool transient(ErrorKind k) {
  return k == ErrorKind::busy || k == ErrorKind::connection || k == ErrorKind::timeout;
}

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic)
      : message_(std::move(message)), kind_(kind) {}

  // "context: cause", keeping the cause and its kind.
  static Error wrap(std::string_view context, Error cause) {
    Error e(fmt::format("{}: {}", context, cause.message_), cause.kind_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain.
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::generic;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::generic) {
  return std::unexpected(Error(std::move(message), kind));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> wrap(std::string_view context, Error cause) {
  return std::unexpected(Error::wrap(context, std::move(cause)));
}

inline Status ok() { return {}; }

}  // namespace nd
