#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace nd::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
std::size_t utf8_sequence(std::string_view s, std::size_t i, unsigned& code) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned c0 = b(0);
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    code = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    code = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    code = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned c = b(k);
    unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    code = (code << 6) | (c & 0x3F);
  }
  return len;
}

// ASCII that goes out as it is: everything from space up but the quote, the
// backslash and the three characters escaped for HTML.
constexpr bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// plain_ascii as a table: one load per byte in the scan of every key and
// text of a reply.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = plain_ascii(static_cast<unsigned char>(c));
  return table;
}();

std::size_t plain_prefix(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && kPlainAscii[static_cast<unsigned char>(s[n])]) ++n;
  return n;
}

// Number text written into a stack buffer and appended, with no string of
// its own: a page of listings writes a few hundred numbers.
void append_number(std::string& out, double v) {
  char buf[64];
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" becomes "1e-7"; positive exponents keep their sign.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class Integer>
void append_integer(std::string& out, Integer v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  if (plain_prefix(s) == s.size()) {
    // Nothing to escape (most keys and texts): quotes and text in one write.
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain ASCII (most of any text) are copied in one piece.
    std::size_t run = i + plain_prefix(s.substr(i));
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': append_u_escape(out, c); break;
        default:
          if (c < 0x20) {
            append_u_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    std::size_t len = utf8_sequence(s, i, code);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      append_u_escape(out, code);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

std::string number_text(double v) {
  std::string text;
  append_number(text, v);
  return text;
}

void Writer::newline() {
  if (indent_ == 0) return;
  out_ += '\n';
  out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true});
  return *this;
}

Writer& Writer::end_object() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false});
  return *this;
}

Writer& Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::number(double v) {
  before_value();
  if (!std::isfinite(v)) {
    if (!error_) error_ = fmt::format("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    out_ += "null";
    return *this;
  }
  append_number(out_, v);
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

Writer& Writer::uinteger(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  before_value();
  out_ += encoded;
  return *this;
}

}  // namespace nd::json
