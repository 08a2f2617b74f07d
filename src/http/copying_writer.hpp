#pragma once
// A streamed body passed on piece by piece, with a copy of the whole of it
// kept while it fits: for replies kept and sent again.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace nd::http {

class CopyingWriter final : public BodyWriter {
 public:
  CopyingWriter(BodyWriter& out, std::size_t keep_up_to) : out_(out), keep_up_to_(keep_up_to) {}

  // Passes the piece on; once the client has gone, drops it and says so.
  bool write(std::string_view piece) override;
  // False once a piece did not reach the client.
  bool ok() const { return ok_; }
  // The whole body, when every piece reached the client and it fit.
  std::string* whole() { return ok_ && keeping_ ? &copy_ : nullptr; }

 private:
  BodyWriter& out_;
  const std::size_t keep_up_to_;
  std::string copy_;
  bool keeping_ = true;
  bool ok_ = true;
};

}  // namespace nd::http
