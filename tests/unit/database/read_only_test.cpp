#include <gtest/gtest.h>

#include "database/connection.hpp"

namespace nd::database {
namespace {

// Decides which statements a request's cancellation may stop and which
// statement_timeout applies: only plain reads may be cut short.
TEST(ReadOnly, OnlySelectsWithoutRowLocksCount) {
  struct Case {
    const char* sql;
    bool read_only;
  };
  const Case cases[] = {
      {"SELECT * FROM t", true},
      {"  select count(*) FROM t WHERE a = $1", true},
      {"\nSELECT 1", true},
      {"SELECT * FROM t WHERE id = $1 FOR UPDATE", false},
      {"SELECT * FROM t for share", false},
      {"SELECT * FROM t FOR NO KEY UPDATE", false},
      {"SELECT * FROM t FOR KEY SHARE", false},
      {"INSERT INTO t (a) VALUES ($1) RETURNING id", false},
      {"UPDATE t SET a = $1", false},
      {"DELETE FROM t", false},
      {"WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", false},
      {"BEGIN", false},
      {"SELEC", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_read_only(c.sql), c.read_only) << c.sql;
}

}  // namespace
}  // namespace nd::database
