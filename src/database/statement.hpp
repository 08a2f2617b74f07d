#pragma once
// One SQL statement ready to run: text with $1..$n placeholders, the bound
// parameters that go with them, and the name it is known by.
//
// Every statement the code declares carries a name, a short snake_case word
// written beside its text:
//
//   constexpr database::Sql kSellerRow{"SELECT ... WHERE seller = ?", database::Sql::Name{"seller_history_row"}};
//   s.raw(kSellerRow, seller);
//
//   s.model<Seller>().named("seller_by_name").where("name = ?", name).first();
//
// The name appears in the statement log ([statement=NAME]), labels the
// statement metrics, and begins the statement's prepared name on each
// connection. Names are fixed in the code (checked when compiling), so they
// are a small fixed set; a statement built without one is "unnamed".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "database/value.hpp"

namespace nd::database {

class StatementName {
 public:
  // Lower-case letters, digits and '_', at most kMaxLength: a prepared
  // name holds it with room for a hash of the text (server names are cut
  // at 63 bytes).
  static constexpr std::size_t kMaxLength = 40;

  // Not explicit: a literal is a name wherever one is asked for.
  consteval StatementName(const char* text) : text_(text) {
    if (text_.empty() || text_.size() > kMaxLength) throw "a statement name has 1 to 40 characters";
    for (char c : text_) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
        throw "a statement name has only a-z, 0-9 and _";
      }
    }
  }
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

inline constexpr StatementName kUnnamed{"unnamed"};

// SQL text with ? placeholders and the statement's name, declared together.
struct Sql {
  using Name = StatementName;
  std::string_view text;
  Name name;
};

struct Statement {
  std::string sql;
  std::vector<Param> params;
  // Worth preparing once per connection and reusing (false for
  // transaction control and one-off text).
  bool reusable = true;
  std::string name = std::string(kUnnamed.view());
};

}  // namespace nd::database
