#pragma once
// CSV output: comma-separated cells, each record ended by a single line
// feed, written through a fixed buffer to a sink (a response stream, a
// file) in pieces of the buffer's size as it fills.
//
//   csv::Writer out([&](std::string_view piece) { return body.write(piece); });
//   out.write_record({"Listing ID", "Record Artist"});
//   out.write_record({"7", "Nina, Simone"});     // 7,"Nina, Simone"
//   out.flush();                                  // also done by the destructor
//
// A cell is quoted when it holds a comma, a double quote, a carriage return
// or a line feed, when it starts with Unicode white space, or when it is
// exactly \. (which some loaders read as end of data); inside the quotes a
// double quote is doubled and line breaks stay as they are. An empty cell
// is written as nothing.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace nd::csv {

// Whether the cell must be written inside double quotes.
bool needs_quotes(std::string_view cell);

// Appends the cell as written in a record (quoted when needed).
void append_cell(std::string& out, std::string_view cell);

class Writer {
 public:
  // Takes a piece of output; false when it could not be delivered (the
  // reader went away), after which the writer drops everything.
  using Sink = std::function<bool(std::string_view)>;
  static constexpr std::size_t kBufferSize = 4096;

  explicit Writer(Sink sink, std::size_t buffer_size = kBufferSize);
  // Flushes what is left; a failure is only remembered.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void write_record(std::span<const std::string_view> cells);
  void write_record(std::initializer_list<std::string_view> cells) {
    write_record(std::span<const std::string_view>(cells.begin(), cells.size()));
  }

  // Hands the buffered text to the sink; false once the sink has failed.
  bool flush();
  bool failed() const { return failed_; }

 private:
  void put(std::string_view text);

  Sink sink_;
  std::size_t capacity_;
  std::string buffer_;
  std::string scratch_;  // one record, reused
  bool failed_ = false;
};

}  // namespace nd::csv
