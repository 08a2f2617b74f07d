/*
 * Rewrites SQL text without a full parser. split cuts a statement into plain code and quoted or
 * commented parts, and quoted_length decides where such a part ends. number_placeholders turns ?
 * into $n in the code parts, while render_for_log goes the other way and puts values in place of
 * $n. Both copy the other parts through unchanged, so a ? or $1 inside a literal stays as it is.
 */
#include "database/sql_text.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/log_field.hpp"

namespace nd::database {
namespace {

// The text is a view into the SQL given to split, which must outlive the segments.
struct Segment {
  bool code;  // false for literals, quoted identifiers and comments
  std::string_view text;
};

// The cast is needed because isalnum is undefined for negative values, which bytes above 127 have
// where char is signed.
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Length of the quoted part starting at sql[i] (a quote, comment or dollar
// quote), or 0 when sql[i] starts plain code.
std::size_t quoted_length(std::string_view sql, std::size_t i) {
  std::size_t n = sql.size();
  char c = sql[i];
  if (c == '\'' || c == '"') {
    // E'...' literals take backslash escapes.
    bool escapes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !ident_char(sql[i - 2]));
    std::size_t j = i + 1;
    while (j < n) {
      // Skips the escaped character too, so \' does not end the literal. The jump may pass the end
      // of the text, which simply ends the loop.
      if (escapes && sql[j] == '\\') {
        j += 2;
        continue;
      }
      if (sql[j] == c) {
        if (j + 1 < n && sql[j + 1] == c) {  // doubled quote inside
          j += 2;
          continue;
        }
        return j + 1 - i;
      }
      ++j;
    }
    // An unterminated quote takes in the rest of the text, so nothing after it is treated as code.
    return n - i;
  }
  if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
    std::size_t end = sql.find('\n', i);
    // The newline is left outside the comment and starts the next code part.
    return (end == std::string_view::npos ? n : end) - i;
  }
  if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
    std::size_t end = sql.find("*/", i + 2);
    return (end == std::string_view::npos ? n : end + 2) - i;
  }
  // A dollar sign directly after an identifier character belongs to that name, as in a$b$, and
  // opens no quote.
  if (c == '$' && (i == 0 || !ident_char(sql[i - 1]))) {
    // $tag$ ... $tag$ (the tag may be empty); $1 is a parameter, not a quote.
    std::size_t j = i + 1;
    if (j < n && std::isdigit(static_cast<unsigned char>(sql[j]))) return 0;
    while (j < n && ident_char(sql[j])) ++j;
    if (j >= n || sql[j] != '$') return 0;
    // The tag includes both dollar signs, for example $fn$, so the closing search needs the full
    // delimiter and passes over a bare $$ in the body.
    std::string_view tag = sql.substr(i, j + 1 - i);
    std::size_t end = sql.find(tag, j + 1);
    return (end == std::string_view::npos ? n : end + tag.size()) - i;
  }
  return 0;
}

// Joined in order, the segments give back the input. "a = ? AND b = '?'" splits into the code "a =
// ? AND b = " and the literal "'?'".
std::vector<Segment> split(std::string_view sql) {
  std::vector<Segment> out;
  std::size_t start = 0, i = 0;
  while (i < sql.size()) {
    std::size_t q = quoted_length(sql, i);
    if (q == 0) {
      ++i;
      continue;
    }
    if (i > start) out.push_back({true, sql.substr(start, i - start)});
    out.push_back({false, sql.substr(i, q)});
    i += q;
    start = i;
  }
  if (start < sql.size()) out.push_back({true, sql.substr(start)});
  return out;
}

// The first kMaxLoggedValueBytes of the value, not splitting a UTF-8
// character.
std::string_view logged_part(std::string_view value) {
  if (value.size() <= kMaxLoggedValueBytes) return value;
  // n indexes the first byte to be dropped. While that is a UTF-8 continuation byte the cut moves
  // back, so a two-byte character straddling the limit is dropped whole.
  std::size_t n = kMaxLoggedValueBytes;
  while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xc0) == 0x80) --n;
  return value.substr(0, n);
}

// The value is cut before it is escaped, so the limit counts original bytes and the output may be
// longer. O'Brien is shown as 'O''Brien' when quoted.
std::string display(const Param& p) {
  if (!p.text) return "NULL";
  const std::string_view value = *p.text;
  const std::string_view part = logged_part(value);
  std::string out;
  if (p.quoted) {
    out += '\'';
    for (char c : part) {
      switch (c) {
        case '\'': out += "''"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
      }
    }
    out += '\'';
  } else {
    out += part;
  }
  out = log::escape_controls(out);
  if (part.size() < value.size()) out += fmt::format("... ({} bytes)", value.size());
  return out;
}

}  // namespace

std::size_t count_placeholders(std::string_view sql) {
  std::size_t next = 1;
  // Runs the real numbering and discards its text, so the count cannot disagree with it: two
  // placeholders leave next at 3, giving 2.
  number_placeholders(sql, next);
  return next - 1;
}

std::string number_placeholders(std::string_view sql, std::size_t& next) {
  std::string out;
  out.reserve(sql.size() + 8);
  for (const Segment& seg : split(sql)) {
    if (!seg.code) {
      out += seg.text;
      continue;
    }
    for (std::size_t i = 0; i < seg.text.size(); ++i) {
      char c = seg.text[i];
      if (c != '?') {
        out += c;
      } else if (i + 1 < seg.text.size() && seg.text[i + 1] == '?') {
        out += '?';
        ++i;
      } else {
        out += '$';
        out += std::to_string(next++);
      }
    }
  }
  return out;
}

// Values go straight to the output and are not scanned again, so a value containing $2 is not
// expanded.
std::string render_for_log(std::string_view sql, const std::vector<Param>& params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 8);
  for (const Segment& seg : split(sql)) {
    if (!seg.code) {
      out += seg.text;
      continue;
    }
    std::string_view t = seg.text;
    for (std::size_t i = 0; i < t.size(); ++i) {
      bool param_start = t[i] == '$' && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 1])) &&
                         (i == 0 || !ident_char(t[i - 1]));
      if (!param_start) {
        out += t[i];
        continue;
      }
      std::size_t j = i + 1, n = 0;
      while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) n = n * 10 + static_cast<std::size_t>(t[j++] - '0');
      // A number without a matching parameter, such as $0 or $3 with two parameters, is kept as
      // written.
      if (n >= 1 && n <= params.size()) {
        out += display(params[n - 1]);
      } else {
        out.append(t.substr(i, j - i));
      }
      // Stops on the last digit because the loop's own increment moves past it.
      i = j - 1;
    }
  }
  return out;
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled, so a"b becomes "a""b" and remains one identifier.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string qualified_name(std::string_view table, std::string_view column) {
  // The parts are quoted separately; quotes around the whole would make the dot part of a single
  // name.
  return quote_ident(table) + "." + quote_ident(column);
}

}  // namespace nd::database
