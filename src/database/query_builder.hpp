#pragma once
// The query builder. A Query<M> is one statement over M's table, built by
// chained calls and run by one terminal call:
//
//   db.model<Listing>()
//       .join("JOIN discogs_seller ON discogs_listing.seller_id = discogs_seller.id")
//       .where("discogs_seller.name = ?", name)
//       .where("score > ?", 0)
//       .order("score DESC").limit(20).offset(40)
//       .preload("Record").preload("Seller")
//       .find();                                   // Result<std::vector<Listing>>
//
// Chaining: where (conditions joined by AND, each grouped), join (raw join
// text), select (replaces the column list), order (appends), limit, offset,
// preload ("Record", "Listing.Seller": one query per relation after the
// main one, see relation_loading.hpp), for_update (row locks; use inside a transaction),
// plan_per_call (not prepared), named (the statement's name, given by the
// model function that builds the query; see statement.hpp).
// Terminal calls: find, first (primary-key order after any given order;
// ErrorKind::not_found "record not found" when no row), count, pluck<T>
// (one column), updates (a map of columns; sets updated_at), remove.
// find, first and count also come in two halves (find_statement and
// find_from, ...) for sending several statements in one Session::batch.
// Every value is a bound parameter. The first failing step (a bad
// argument, an unknown relation or column) sticks: later steps and the
// terminal call run no SQL and return that error.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "database/preload_path.hpp"
#include "database/row_scan.hpp"
#include "database/schema.hpp"
#include "database/session.hpp"
#include "database/sql_builder.hpp"

namespace nd::database {

extern const Error kRecordNotFound;

// The number a count statement returned.
inline Result<std::int64_t> count_from(const Result<Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  return rows->template get<std::int64_t>(0, 0);
}

template <class M>
class Query {
 public:
  explicit Query(Session& session) : session_(&session) {}

  template <class... A>
  Query& where(std::string_view condition, const A&... args) {
    c_.add(c_.wheres, condition, {to_param(args)...});
    return *this;
  }
  template <class... A>
  Query& join(std::string_view join_text, const A&... args) {
    c_.add(c_.joins, join_text, {to_param(args)...});
    return *this;
  }
  Query& select(std::string_view columns) {
    c_.select = Fragment{std::string(columns), {}};
    return *this;
  }
  Query& order(std::string_view order_by) {
    c_.order.emplace_back(order_by);
    return *this;
  }
  Query& limit(std::int64_t n) {
    c_.limit = n;
    return *this;
  }
  Query& offset(std::int64_t n) {
    c_.offset = n;
    return *this;
  }
  Query& for_update() {
    c_.for_update = true;
    return *this;
  }
  // Plans the statement with its values at every run instead of preparing
  // it once: for statements whose best plan depends on the values (a
  // generic plan would serve every search term with one term's plan).
  Query& plan_per_call() {
    c_.plan_per_call = true;
    return *this;
  }
  // The name of the statement the terminal call runs. The preloads' own
  // statements are named preload_TABLE after the table they read.
  Query& named(StatementName name) {
    c_.name = name;
    return *this;
  }
  Query& preload(std::string_view path) { return preload(preload_path(path)); }
  Query& preload(const PreloadNode& node) {
    if (c_.error) return *this;
    if (auto st = validate_preloads<M>({node}); !st) {
      c_.set_error(st.error());
    } else {
      merge_preload(preloads_, node);
    }
    return *this;
  }

  Result<std::vector<M>> find() {
    auto st = find_statement();
    if (!st) return std::unexpected(st.error());
    return find_from(session_->run(*st));
  }

  Result<M> first() { return first_of(first_query().find()); }

  Result<std::int64_t> count() {
    auto st = count_statement();
    if (!st) return std::unexpected(st.error());
    return count_from(session_->run(*st));
  }

  // The statements of find, first and count, and the rest of their work on
  // the rows they returned: for sending with other statements in one
  // Session::batch. find_from maps the rows and runs the preloads; a
  // count's rows are read by count_from.
  Result<Statement> find_statement() const {
    if (c_.error) return std::unexpected(*c_.error);
    const Schema<M>& s = M::schema();
    return build_select(s.table, s.select_list, c_);
  }
  Result<Statement> first_statement() const { return first_query().find_statement(); }
  Result<Statement> count_statement() const {
    if (c_.error) return std::unexpected(*c_.error);
    return build_count(M::schema().table, c_);
  }
  Result<std::vector<M>> find_from(Result<Rows> rows) {
    if (!rows) return std::unexpected(rows.error());
    auto out = scan<M>(*rows);
    if (!out || out->empty() || preloads_.empty()) return out;
    std::vector<M*> ptrs;
    ptrs.reserve(out->size());
    for (M& m : *out) ptrs.push_back(&m);
    const Schema<M>& s = M::schema();
    for (const PreloadNode& node : preloads_) {
      const Relation<M>* rel = s.find_relation(node.name);
      if (auto st = rel->load(*session_, ptrs, node.children); !st) return std::unexpected(st.error());
    }
    return out;
  }
  Result<M> first_from(Result<Rows> rows) { return first_of(find_from(std::move(rows))); }

  // The values of one column (or expression, such as "DISTINCT media_condition").
  template <class T>
  Result<std::vector<T>> pluck(std::string_view column) {
    if (c_.error) return std::unexpected(*c_.error);
    Clauses c = c_;
    c.select = Fragment{std::string(column), {}};
    auto rows = session_->run(build_select(M::schema().table, {}, c));
    if (!rows) return std::unexpected(rows.error());
    std::vector<T> out;
    out.reserve(rows->size());
    for (std::size_t r = 0; r < rows->size(); ++r) {
      auto v = rows->template get<T>(r, 0);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

  // UPDATE of the listed columns on the matching rows (at least one where
  // is required); updated_at is set too where the table has it. Returns the
  // number of rows changed.
  Result<std::int64_t> updates(std::initializer_list<std::pair<std::string_view, Arg>> values) {
    if (c_.error) return std::unexpected(*c_.error);
    const Schema<M>& s = M::schema();
    std::vector<std::pair<std::string_view, Param>> set;
    bool has_updated_at = false;
    for (const auto& [name, arg] : values) {
      const Column<M>* col = s.find_column(name);
      if (!col) return failf("no column \"{}\" in {}", name, s.table);
      if (!arg.param()) return wrap(fmt::format("failed to encode {}", name), arg.param().error());
      has_updated_at = has_updated_at || col->has(kUpdatedAt);
      set.emplace_back(col->name, *arg.param());
    }
    if (!has_updated_at) {
      for (const auto& col : s.columns) {
        if (col.has(kUpdatedAt)) set.emplace_back(col.name, timestamp_param(db_now()));
      }
    }
    auto st = build_update(s.table, set, c_);
    if (!st) return std::unexpected(st.error());
    auto rows = session_->run(*st);
    if (!rows) return std::unexpected(rows.error());
    return rows->affected();
  }

  // DELETE of the matching rows (at least one where is required); returns
  // the number of rows deleted.
  Result<std::int64_t> remove() {
    if (c_.error) return std::unexpected(*c_.error);
    auto st = build_delete(M::schema().table, c_);
    if (!st) return std::unexpected(st.error());
    auto rows = session_->run(*st);
    if (!rows) return std::unexpected(rows.error());
    return rows->affected();
  }

 private:
  // first() is find() in primary-key order after any given order, limit 1.
  Query first_query() const {
    Query q = *this;
    q.c_.order.push_back(M::schema().qualified("id"));
    q.c_.limit = 1;
    return q;
  }
  static Result<M> first_of(Result<std::vector<M>> rows) {
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(kRecordNotFound);
    return std::move(rows->front());
  }

  Session* session_;
  Clauses c_;
  std::vector<PreloadNode> preloads_;
};

template <class M>
Query<M> Session::model() {
  return Query<M>(*this);
}

}  // namespace nd::database
