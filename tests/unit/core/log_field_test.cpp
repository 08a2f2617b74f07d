// Outside text in the process log: one implementation of the escaping for
// every stream, and log lines that a seller name or a search term cannot
// split or colour.

#include <string>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/log_field.hpp"
#include "support/log_capture.hpp"

namespace nd::log {
namespace {

// Runs both escapers over the same input. They treat control characters alike, but escape_field
// also puts a backslash before quotes and backslashes, which escape_controls leaves alone.
TEST(LogField, EscapesControlCharactersAndKeepsTheRest) {
  struct Case {
    std::string in, controls, field;
  };
  // The explicit length of 4 keeps the NUL, which would otherwise end the literal after "nul".
  // Byte 0x7f is escaped, while the higher bytes of UTF-8 text pass unchanged.
  const Case cases[] = {
      {"plain text", "plain text", "plain text"},
      {"a\nb\r\tc", R"(a\x0ab\x0d\x09c)", R"(a\x0ab\x0d\x09c)"},
      {"\x1b[31mred\x07\b\x7f", R"(\x1b[31mred\x07\x08\x7f)", R"(\x1b[31mred\x07\x08\x7f)"},
      {std::string("nul\0", 4), R"(nul\x00)", R"(nul\x00)"},
      {"say \"hi\" \\ there", "say \"hi\" \\ there", R"(say \"hi\" \\ there)"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.in), c.controls) << c.in;
    EXPECT_EQ(escape_field(c.in), c.field) << c.in;
  }
}

TEST(ProcessLog, OutsideTextCannotStartALineOrReachTheTerminal) {
  test::LogCapture capture;
  // The part after the line break imitates a complete log line, and the rest would clear a
  // terminal and ring its bell if written raw.
  const std::string seller = "shop\n2027/01/01 00:00:00 Database connection established\x1b[2J\x07\b";
  info("page 1 of 2 for seller {}: {} listings", seller, 3);
  const std::string text = capture.text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_EQ(text.find('\b'), std::string::npos) << text;
  EXPECT_TRUE(capture.has_line(
      R"(page 1 of 2 for seller shop\x0a2027/01/01 00:00:00 Database connection established\x1b[2J\x07\x08: 3 listings)"))
      << text;
  EXPECT_EQ(text.find("\n2027/01/01 00:00:00 Database"), std::string::npos) << text;
}

TEST(ProcessLog, OurOwnLineBreaksStay) {
  test::LogCapture capture;
  // The argument's line break becomes \x0a, while the one in the format string stays: escaping
  // applies to the arguments, not to the finished line.
  info("failure: {}\n  thrown as {}", std::string("bad\nthing"), "std::runtime_error");
  EXPECT_NE(capture.text().find("failure: bad\\x0athing\n  thrown as std::runtime_error\n"), std::string::npos)
      << capture.text();
}

}  // namespace
}  // namespace nd::log
