/*
 * Builds SQL text and its parameter list side by side. Clauses::add checks and stores fragments
 * that still hold ? marks, and the build functions feed them to an Assembler, which numbers them
 * as it appends. Since text and parameters grow together, clauses must be appended in the order
 * they appear in the final SQL. make_statement takes the same path with a single fragment.
 */
#include "database/sql_builder.hpp"

#include <fmt/format.h>

#include "database/sql_text.hpp"

namespace nd::database {
namespace {

// Appends clause text and its parameters, numbering the placeholders.
class Assembler {
 public:
  Assembler& text(std::string_view s) {
    st_.sql += s;
    return *this;
  }
  // next_ carries on from one fragment to the next: after "a = ?" takes $1, "b = ? OR c = ?"
  // becomes "b = $2 OR c = $3". The parameters are appended in the same order, which keeps $n
  // matched to the nth entry.
  Assembler& fragment(const Fragment& f) {
    st_.sql += number_placeholders(f.sql, next_);
    st_.params.insert(st_.params.end(), f.params.begin(), f.params.end());
    return *this;
  }
  Assembler& param(Param p) {
    st_.sql += fmt::format("${}", next_++);
    st_.params.push_back(std::move(p));
    return *this;
  }
  // Moves the statement out, so the assembler is finished after this call.
  Statement take() { return std::move(st_); }

 private:
  Statement st_;
  std::size_t next_ = 1;
};

// " WHERE (a) AND (b)": each condition grouped, so an OR inside one never
// binds across another.
void where_clause(Assembler& a, const Clauses& c) {
  if (c.wheres.empty()) return;
  // A lone condition has no AND beside it, so it needs no parentheses even if it contains an OR.
  bool group = c.wheres.size() > 1;
  a.text(" WHERE ");
  for (std::size_t i = 0; i < c.wheres.size(); ++i) {
    if (i) a.text(" AND ");
    if (group) a.text("(");
    a.fragment(c.wheres[i]);
    if (group) a.text(")");
  }
}

void from_joins_where(Assembler& a, std::string_view table, const Clauses& c) {
  a.text(" FROM ").text(quote_ident(table));
  for (const Fragment& j : c.joins) a.text(" ").fragment(j);
  where_clause(a, c);
}

// Runs before the WHERE clause, so the values take the first numbers: with two columns set, a key
// condition gets $3.
void set_list(Assembler& a, const std::vector<std::pair<std::string_view, Param>>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) a.text(", ");
    a.text(quote_ident(values[i].first)).text(" = ").param(values[i].second);
  }
}

}  // namespace

// The fragment reaches the target list only once its arguments have all converted; on a mismatch
// or failed conversion the list is unchanged and the error is recorded. Later calls then return at
// once, so the first error is the one reported.
void Clauses::add(std::vector<Fragment>& to, std::string_view sql, std::vector<Result<Param>> args) {
  if (error) return;
  Fragment f{std::string(sql), {}};
  std::size_t expected = count_placeholders(sql);
  if (expected != args.size()) {
    set_error(Error(fmt::format("\"{}\" has {} placeholders but {} arguments", sql, expected, args.size())));
    return;
  }
  for (auto& a : args) {
    if (!a) {
      set_error(Error::wrap("failed to convert argument", a.error()));
      return;
    }
    f.params.push_back(std::move(*a));
  }
  to.push_back(std::move(f));
}

Result<Statement> make_statement(std::string_view sql, std::vector<Result<Param>> args) {
  Clauses c;
  std::vector<Fragment> parts;
  c.add(parts, sql, std::move(args));
  if (c.error) return std::unexpected(*c.error);
  Assembler a;
  // front() is valid here because add either sets the error handled above or pushes one fragment.
  a.fragment(parts.front());
  return a.take();
}

Result<Statement> make_statement(const Sql& sql, std::vector<Result<Param>> args) {
  auto st = make_statement(sql.text, std::move(args));
  if (st) st->name = sql.name.view();
  return st;
}

Statement build_select(std::string_view table, std::string_view columns, const Clauses& c) {
  Assembler a;
  a.text("SELECT ");
  if (c.select) {
    // A custom select list can hold placeholders of its own; they come first in the text and so
    // take the lowest numbers.
    a.fragment(*c.select);
  } else {
    a.text(columns);
  }
  from_joins_where(a, table, c);
  if (!c.order.empty()) a.text(" ORDER BY ").text(fmt::format("{}", fmt::join(c.order, ", ")));
  // A negative limit means no LIMIT clause, whereas 0 is sent and yields no rows. An offset of 0
  // changes nothing and is left out.
  if (c.limit && *c.limit >= 0) a.text(" LIMIT ").param(integer_param(*c.limit));
  if (c.offset && *c.offset > 0) a.text(" OFFSET ").param(integer_param(*c.offset));
  if (c.for_update) a.text(" FOR UPDATE");
  Statement st = a.take();
  st.reusable = !c.plan_per_call;
  st.name = c.name.view();
  return st;
}

// Leaves out order, limit and offset, so the result counts the rows of all pages, not of one.
Statement build_count(std::string_view table, const Clauses& c) {
  Assembler a;
  a.text("SELECT count(*)");
  from_joins_where(a, table, c);
  Statement st = a.take();
  st.reusable = !c.plan_per_call;
  st.name = c.name.view();
  return st;
}

Statement build_insert(std::string_view table, const std::vector<std::pair<std::string_view, Param>>& values,
                       const std::vector<std::string_view>& returning) {
  Assembler a;
  a.text("INSERT INTO ").text(quote_ident(table));
  // PostgreSQL does not accept an empty column list, so a row made up entirely of defaults needs
  // this form.
  if (values.empty()) {
    a.text(" DEFAULT VALUES");
  } else {
    a.text(" (");
    for (std::size_t i = 0; i < values.size(); ++i) a.text(i ? ", " : "").text(quote_ident(values[i].first));
    a.text(") VALUES (");
    for (std::size_t i = 0; i < values.size(); ++i) a.text(i ? ", " : "").param(values[i].second);
    a.text(")");
  }
  for (std::size_t i = 0; i < returning.size(); ++i) a.text(i ? ", " : " RETURNING ").text(quote_ident(returning[i]));
  return a.take();
}

Result<Statement> build_update(std::string_view table, const std::vector<std::pair<std::string_view, Param>>& values,
                               const Clauses& c) {
  if (c.wheres.empty()) return fail("refusing to update every row: no condition given");
  // The text built below has no place for joins, so ignoring them would change which rows match or
  // leave the conditions naming unknown tables.
  if (!c.joins.empty()) return fail("an update cannot use joins");
  if (values.empty()) return fail("nothing to update");
  Assembler a;
  a.text("UPDATE ").text(quote_ident(table)).text(" SET ");
  set_list(a, values);
  where_clause(a, c);
  Statement st = a.take();
  st.name = c.name.view();
  return st;
}

Result<Statement> build_delete(std::string_view table, const Clauses& c) {
  if (c.wheres.empty()) return fail("refusing to delete every row: no condition given");
  // Refused for the same reason as in build_update: the joins would be missing from the text.
  if (!c.joins.empty()) return fail("a delete cannot use joins");
  Assembler a;
  a.text("DELETE FROM ").text(quote_ident(table));
  where_clause(a, c);
  Statement st = a.take();
  st.name = c.name.view();
  return st;
}

}  // namespace nd::database
