#include "core/csv_writer.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace nd::csv {

bool needs_quotes(std::string_view cell) {
  if (cell.empty()) return false;
  if (cell == "\\.") return true;
  if (cell.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return unicode::is_space(unicode::decode_utf8(cell).code_point);
}

void append_cell(std::string& out, std::string_view cell) {
  if (!needs_quotes(cell)) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

Writer::Writer(Sink sink, std::size_t buffer_size) : sink_(std::move(sink)), capacity_(buffer_size ? buffer_size : 1) {
  buffer_.reserve(capacity_);
}

Writer::~Writer() {
  try {
    flush();
  } catch (...) {
    // A destructor must not throw; the output is lost either way.
  }
}

void Writer::write_record(std::span<const std::string_view> cells) {
  scratch_.clear();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) scratch_ += ',';
    append_cell(scratch_, cells[i]);
  }
  scratch_ += '\n';
  put(scratch_);
}

void Writer::put(std::string_view text) {
  while (!text.empty() && !failed_) {
    std::size_t n = std::min(capacity_ - buffer_.size(), text.size());
    buffer_.append(text.substr(0, n));
    text.remove_prefix(n);
    if (buffer_.size() == capacity_) flush();
  }
}

bool Writer::flush() {
  if (!failed_ && !buffer_.empty() && !sink_(buffer_)) failed_ = true;
  buffer_.clear();
  return !failed_;
}

}  // namespace nd::csv
