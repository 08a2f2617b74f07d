#include "core/csv_writer.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace nd::csv {

namespace {

// A plain loop: find_first_of calls memchr over the four characters once per
// byte of the cell, which showed in the profile of an export.
bool has_special(std::string_view cell) {
  for (char c : cell) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

bool starts_with_space(std::string_view cell) {
  const auto first = static_cast<unsigned char>(cell.front());
  if (first < 0x80) return unicode::is_space(first);  // one byte: no decoding needed
  return unicode::is_space(unicode::decode_utf8(cell).code_point);
}

}  // namespace

bool needs_quotes(std::string_view cell) {
  if (cell.empty()) return false;
  if (cell == "\\.") return true;
  return has_special(cell) || starts_with_space(cell);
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
