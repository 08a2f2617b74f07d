/*
 * Checks which search terms trigram_indexes_narrow accepts: those with an unbroken run of at least
 * three ASCII letters or digits.
 */
#include <string_view>

#include <gtest/gtest.h>

#include "models/record_queries.hpp"

namespace nd::models {
namespace {

// "ab-cde" narrows through "cde" alone, while "été" does not: its accented letters are non-ASCII
// bytes, which leaves a single "t".
TEST(TrigramTerms, OnlyThreeLettersOrDigitsInARowNarrowTheMatch) {
  struct Case {
    std::string_view term;
    bool narrows;
  } cases[] = {
      {"", false},          {"z", false},         {"zq", false},       {"roc", true},    {"Rock", true},
      {"808", true},        {"a-b", false},       {"ab cd", false},    {"ab-cde", true}, {"%", false},
      {"r%c", false},       {"r_ck", false},      {"post-punk", true}, {"  ", false},   {"\xC3\xA9t\xC3\xA9", false},
      {"\xC3\xA9lectro", true},
  };
  for (const Case& c : cases) EXPECT_EQ(trigram_indexes_narrow(c.term), c.narrows) << c.term;
}

}  // namespace
}  // namespace nd::models
