/*
 * Copies pieces before passing them on, until one overflows the limit and ends copying for good.
 */
#include "http/copying_writer.hpp"

namespace nd::http {

bool CopyingWriter::write(std::string_view piece) {
  if (!ok_) return false;
  if (keeping_ && copy_.size() + piece.size() <= keep_up_to_) {
    copy_ += piece;
  } else {
    keeping_ = false;
    copy_.clear();
  }
  ok_ = out_.write(piece);
  return ok_;
}

}  // namespace nd::http
