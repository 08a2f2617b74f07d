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
// main one), for_update (row locks; use inside a transaction).
// Terminal calls: find, first (primary-key order after any given order;
// ErrorKind::not_found "record not found" when no row), count, pluck<T>
// (one column), updates (a map of columns; sets updated_at), remove.
// Every value is a bound parameter. The first failing step (a bad
// argument, an unknown relation or column) sticks: later steps and the
// terminal call run no SQL and return that error.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "database/rows.hpp"
#include "database/schema.hpp"
#include "database/session.hpp"
#include "database/sql_builder.hpp"

namespace nd::database {

extern const Error kRecordNotFound;

// "Listing.Record" as a chain of nodes.
PreloadNode preload_path(std::string_view path);
// Adds the chain to the tree, sharing steps already present.
void merge_preload(std::vector<PreloadNode>& tree, const PreloadNode& node);

namespace detail {

template <class M>
Status decode_row(const Rows& rows, std::size_t r, M& out, const std::vector<const Column<M>*>& by_position) {
  for (std::size_t i = 0; i < by_position.size(); ++i) {
    const Column<M>* c = by_position[i];
    if (!c) continue;
    if (auto st = c->decode(out, rows.cell(r, i)); !st) return wrap(fmt::format("failed to read {}", c->name), st.error());
  }
  return ok();
}

template <class M>
std::vector<const Column<M>*> columns_by_position(const Rows& rows) {
  const Schema<M>& s = M::schema();
  std::vector<const Column<M>*> out(rows.column_count());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = s.find_column(rows.column_name(i));
  return out;
}

template <class M>
Status decode_row(const Rows& rows, std::size_t r, M& out) {
  return decode_row(rows, r, out, columns_by_position<M>(rows));
}

}  // namespace detail

// Reads every row into a record; columns the record does not map are skipped.
template <class M>
Result<std::vector<M>> scan(const Rows& rows) {
  auto by_position = detail::columns_by_position<M>(rows);
  std::vector<M> out(rows.size());
  for (std::size_t r = 0; r < out.size(); ++r) {
    if (auto st = detail::decode_row(rows, r, out[r], by_position); !st) return std::unexpected(st.error());
  }
  return out;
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
    if (c_.error) return std::unexpected(*c_.error);
    const Schema<M>& s = M::schema();
    auto rows = session_->run(build_select(s.table, s.select_list, c_));
    if (!rows) return std::unexpected(rows.error());
    auto out = scan<M>(*rows);
    if (!out || out->empty() || preloads_.empty()) return out;
    std::vector<M*> ptrs;
    ptrs.reserve(out->size());
    for (M& m : *out) ptrs.push_back(&m);
    for (const PreloadNode& node : preloads_) {
      const Relation<M>* rel = s.find_relation(node.name);
      if (auto st = rel->load(*session_, ptrs, node.children); !st) return std::unexpected(st.error());
    }
    return out;
  }

  Result<M> first() {
    Query q = *this;
    q.c_.order.push_back(M::schema().qualified("id"));
    q.c_.limit = 1;
    auto rows = q.find();
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(kRecordNotFound);
    return std::move(rows->front());
  }

  Result<std::int64_t> count() {
    if (c_.error) return std::unexpected(*c_.error);
    auto rows = session_->run(build_count(M::schema().table, c_));
    if (!rows) return std::unexpected(rows.error());
    return rows->template get<std::int64_t>(0, 0);
  }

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
  Session* session_;
  Clauses c_;
  std::vector<PreloadNode> preloads_;
};

template <class Related>
Status validate_preloads(const std::vector<PreloadNode>& nodes) {
  for (const PreloadNode& node : nodes) {
    const Relation<Related>* rel = Related::schema().find_relation(node.name);
    if (!rel) return failf("{}: unsupported relation \"{}\"", Related::schema().table, node.name);
    if (auto st = rel->validate(node.children); !st) return st;
  }
  return ok();
}

template <auto Object, auto ForeignKey>
Status load_belongs_to(Session& session, std::span<typename detail::member_traits<decltype(Object)>::record* const> rows,
                       const std::vector<PreloadNode>& nested) {
  using Related = typename detail::member_traits<decltype(Object)>::field;
  std::vector<std::uint64_t> ids;
  std::unordered_set<std::uint64_t> seen;
  for (auto* row : rows) {
    std::uint64_t id = row->*ForeignKey;
    if (id != 0 && seen.insert(id).second) ids.push_back(id);
  }
  if (ids.empty()) return ok();
  Query<Related> q(session);
  q.where(Related::schema().qualified("id") + " = ANY(?)", ids);
  for (const PreloadNode& n : nested) q.preload(n);
  auto related = q.find();
  if (!related) return std::unexpected(related.error());
  std::unordered_map<std::uint64_t, const Related*> by_id;
  for (const Related& r : *related) by_id.emplace(r.ID, &r);
  for (auto* row : rows) {
    auto it = by_id.find(row->*ForeignKey);
    if (it != by_id.end()) row->*Object = *it->second;
  }
  return ok();
}

template <class M>
Query<M> Session::model() {
  return Query<M>(*this);
}

template <class... A>
Result<Rows> Session::raw(std::string_view sql, const A&... args) {
  auto st = make_statement(sql, {to_param(args)...});
  if (!st) return std::unexpected(st.error());
  return run(*st);
}

template <class... A>
Result<std::int64_t> Session::exec(std::string_view sql, const A&... args) {
  auto rows = raw(sql, args...);
  if (!rows) return std::unexpected(rows.error());
  return rows->affected();
}

template <class M>
Status Session::insert(M& row) {
  const Schema<M>& s = M::schema();
  const Timestamp now = db_now();
  std::vector<std::pair<std::string_view, Param>> values;
  std::vector<std::string_view> returning;
  for (const Column<M>& c : s.columns) {
    if (c.set_time && c.has(kCreatedAt | kUpdatedAt) && c.is_zero(row)) c.set_time(row, now);
    if (c.has(kPrimaryKey | kHasDefault) && c.is_zero(row)) {
      returning.push_back(c.name);
      continue;
    }
    auto p = c.encode(row);
    if (!p) return wrap(fmt::format("failed to encode {}", c.name), p.error());
    values.emplace_back(c.name, std::move(*p));
  }
  auto rows = run(build_insert(s.table, values, returning));
  if (!rows) return std::unexpected(rows.error());
  if (returning.empty() || rows->empty()) return ok();
  return detail::decode_row(*rows, 0, row);
}

template <class M>
Status Session::save(M& row) {
  const Schema<M>& s = M::schema();
  const Timestamp now = db_now();
  std::vector<std::pair<std::string_view, Param>> values;
  Clauses by_key;
  for (const Column<M>& c : s.columns) {
    if (c.has(kPrimaryKey)) {
      by_key.add(by_key.wheres, s.qualified(c.name) + " = ?", {c.encode(row)});
      continue;
    }
    if (c.set_time && c.has(kUpdatedAt)) c.set_time(row, now);
    auto p = c.encode(row);
    if (!p) return wrap(fmt::format("failed to encode {}", c.name), p.error());
    values.emplace_back(c.name, std::move(*p));
  }
  auto st = build_update(s.table, values, by_key);
  if (!st) return std::unexpected(st.error());
  auto rows = run(*st);
  if (!rows) return std::unexpected(rows.error());
  if (rows->affected() == 0) return std::unexpected(kRecordNotFound);
  return ok();
}

}  // namespace nd::database
