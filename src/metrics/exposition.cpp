/*
 * Turns metric names, labels and values into lines of exposition text. gauge() and counter() write
 * a heading and a single sample; for labelled series the caller writes family() once and then
 * sample() for each series. Everything is appended to one string, so the output follows the order
 * of the calls, and nothing checks that a sample belongs to the family above it. Label values and
 * help texts are escaped on the way, while names go out as given.
 */
#include "metrics/exposition.hpp"

#include <cmath>

#include <fmt/format.h>

namespace nd::metrics {
namespace {

// Backslash and line feed escaped, and the double quote too when asked.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      // A label value ends at the next double quote, so a quote inside it must be escaped; help
      // text runs to the end of the line and can keep its quotes.
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) { return escaped(value, true); }

std::string escape_help(std::string_view help) { return escaped(help, false); }

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers up to 2^53 are exact; write them without exponent.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // The size test also keeps this cast within the range of long long. 3.0 is written as 3, and
    // -0.0 as 0.
    return fmt::format("{}", static_cast<long long>(value));
  }
  // Takes fractions such as 0.25 and whole numbers of 2^53 or more.
  return fmt::format("{}", value);
}

void TextWriter::family(std::string_view name, std::string_view help, std::string_view type) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help), name, type);
}

void TextWriter::sample(std::string_view name, const Labels& labels, double value,
                        const std::pair<std::string_view, std::string_view>* extra) {
  out_ += name;
  // Without labels the braces are left out altogether: `name 3`, but `name{le="0.5"} 3` with just
  // an extra label.
  if (!labels.empty() || extra) {
    out_ += '{';
    bool first = true;
    auto label = [&](std::string_view key, std::string_view text) {
      if (!first) out_ += ',';
      first = false;
      fmt::format_to(std::back_inserter(out_), "{}=\"{}\"", key, escape_label_value(text));
    };
    for (const auto& [key, text] : labels) label(key, text);
    if (extra) label(extra->first, extra->second);
    out_ += '}';
  }
  out_ += ' ';
  out_ += format_value(value);
  out_ += '\n';
}

void TextWriter::gauge(std::string_view name, std::string_view help, double value) {
  family(name, help, "gauge");
  sample(name, {}, value);
}

void TextWriter::counter(std::string_view name, std::string_view help, double value) {
  family(name, help, "counter");
  sample(name, {}, value);
}

}  // namespace nd::metrics
