#pragma once
// The Prometheus text exposition format 0.0.4: "# HELP" and "# TYPE" lines
// for each family, then one line per sample, `name{label="value"} number`.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nd::metrics {

// Label names and values of one series, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);
// HELP text with backslash and line feed escaped.
std::string escape_help(std::string_view help);
// Integers without a fraction, others in the shortest exact form, and
// "+Inf", "-Inf", "NaN".
std::string format_value(double value);

// Builds one scrape's text. Families are written whole, one after another.
class TextWriter {
 public:
  // Starts a family: its HELP and TYPE lines (type: counter, gauge, histogram).
  void family(std::string_view name, std::string_view help, std::string_view type);
  // One sample line; `extra` is appended after the series' labels (the
  // histogram's "le").
  void sample(std::string_view name, const Labels& labels, double value,
              const std::pair<std::string_view, std::string_view>* extra = nullptr);

  // A family of one unlabelled sample, for collectors.
  void gauge(std::string_view name, std::string_view help, double value);
  void counter(std::string_view name, std::string_view help, double value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace nd::metrics
