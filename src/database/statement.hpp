#pragma once
// One SQL statement ready to run: text with $1..$n placeholders and the
// bound parameters that go with them.

#include <string>
#include <vector>

#include "database/value.hpp"

namespace nd::database {

struct Statement {
  std::string sql;
  std::vector<Param> params;
  // Worth preparing once per connection and reusing (false for
  // transaction control and one-off text).
  bool reusable = true;
};

}  // namespace nd::database
