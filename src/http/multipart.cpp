/*
 * Walks a multipart body from front to back, with rest holding what is still unread. After the
 * first delimiter it reads one part per round: its headers, then the content up to the next
 * delimiter, which is kept if the part is a plain form field. A body that ends before its closing
 * delimiter yields nothing, even if earlier parts were complete.
 */
#include "http/multipart.hpp"

#include <string>

#include "core/ascii.hpp"
#include "http/headers.hpp"
#include "http/media_type.hpp"

namespace nd::http {
namespace {

// Splits off one line; the line end ("\r\n" or "\n") is not returned.
std::optional<std::string_view> take_line(std::string_view& s) {
  auto nl = s.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = s.substr(0, nl);
  s.remove_prefix(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

using ascii::trim_end;

}  // namespace

std::optional<Values> parse_multipart_form(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  const std::string dash = "--" + std::string(boundary);
  const std::string open = dash;
  const std::string close = dash + "--";

  // Skip the preamble up to the first delimiter line.
  std::string_view rest = body;
  for (;;) {
    auto line = take_line(rest);
    if (!line) return std::nullopt;
    if (trim_end(*line) == open) break;
    // A closing delimiter before any part gives an empty form, not a failure.
    if (trim_end(*line) == close) return Values{};
  }

  Values values;
  for (;;) {
    // Part headers, up to the blank line.
    Headers headers;
    for (;;) {
      auto line = take_line(rest);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view value = line->substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      headers.add(line->substr(0, colon), trim_end(value));
    }
    // The content runs up to the line end that precedes the next delimiter.
    std::size_t at = 0;
    std::size_t content_end = 0;
    std::size_t after = 0;
    bool last = false;
    for (;;) {
      // The boundary text may also occur inside the content. A match counts if it starts a line
      // and only blanks follow it on that line; otherwise the search resumes one byte further on.
      auto pos = rest.find(dash, at);
      if (pos == std::string_view::npos) return std::nullopt;
      bool line_start = pos > 0 && rest[pos - 1] == '\n';
      std::string_view tail = rest.substr(pos + dash.size());
      if (line_start) {
        bool is_close = tail.starts_with("--");
        std::string_view after_mark = is_close ? tail.substr(2) : tail;
        auto eol = after_mark.find('\n');
        std::string_view padding = after_mark.substr(0, eol);
        if (!padding.empty() && padding.back() == '\r') padding.remove_suffix(1);
        // A delimiter between parts needs its line end; the closing one may be the last thing in
        // the body.
        if (trim_end(padding).empty() && (eol != std::string_view::npos || is_close)) {
          // The line end before the delimiter is not content: in "hi\r\n--X" pos is 4, so
          // content_end goes from 3 to 2 and leaves "hi".
          content_end = pos - 1;
          if (content_end > 0 && rest[content_end - 1] == '\r') --content_end;
          // eol counts from after_mark, so the delimiter's own length is added to get an offset
          // into rest.
          after = eol == std::string_view::npos ? rest.size()
                                                 : pos + dash.size() + (is_close ? 2 : 0) + eol + 1;
          last = is_close;
          break;
        }
      }
      at = pos + 1;
    }
    std::string_view content = rest.substr(0, content_end);
    rest.remove_prefix(after);

    auto disposition = parse_media_type(headers.get("Content-Disposition"));
    // Other parts are skipped without failing the form; an empty filename counts as none.
    if (disposition && disposition->type == "form-data") {
      std::string name = disposition->param("name");
      bool is_file = !disposition->param("filename").empty();
      if (!name.empty() && !is_file) values.add(std::move(name), std::string(content));
    }
    if (last) return values;
  }
}

}  // namespace nd::http
