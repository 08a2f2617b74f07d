#include "core/csv_writer.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace nd::csv {

namespace {

// No early exit: the loop compiles to wide compares, which matter when
// every cell of an export passes through here.
bool has_special(std::string_view cell) {
  bool found = false;
  for (char c : cell) found |= (c == ',') | (c == '"') | (c == '\r') | (c == '\n');
  return found;
}

bool starts_with_space(std::string_view cell) {
  const auto first = static_cast<unsigned char>(cell.front());
  if (first > ' ' && first < 0x80) return false;  // most cells: printable ASCII, no decoding needed
  if (first < 0x80) return unicode::is_space(first);
  return unicode::is_space(unicode::decode_utf8(cell).code_point);
}

// Writes the cell as in a record at `out`, which has room for
// max_cell_size(cell); returns the end.
char* put_cell(char* out, std::string_view cell) {
  if (!needs_quotes(cell)) return std::copy(cell.begin(), cell.end(), out);
  *out++ = '"';
  for (char c : cell) {
    if (c == '"') *out++ = '"';
    *out++ = c;
  }
  *out++ = '"';
  return out;
}

// Every byte a quote (doubled), the two enclosing quotes and a separator.
std::size_t max_cell_size(std::string_view cell) { return 2 * cell.size() + 3; }

}  // namespace

bool needs_quotes(std::string_view cell) {
  if (cell.empty()) return false;
  if (cell == "\\.") return true;
  return has_special(cell) || starts_with_space(cell);
}

void append_cell(std::string& out, std::string_view cell) {
  const std::size_t at = out.size();
  out.resize(at + max_cell_size(cell));
  out.resize(static_cast<std::size_t>(put_cell(out.data() + at, cell) - out.data()));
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

// The record is written into scratch_ at its largest possible size and cut
// to what was written: no growth and no character-by-character appends.
void Writer::write_record(std::span<const std::string_view> cells) {
  std::size_t most = 1;
  for (std::string_view cell : cells) most += max_cell_size(cell);
  scratch_.resize(most);
  char* const start = scratch_.data();
  char* out = start;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) *out++ = ',';
    out = put_cell(out, cells[i]);
  }
  *out++ = '\n';
  scratch_.resize(static_cast<std::size_t>(out - start));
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
