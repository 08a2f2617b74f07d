#pragma once
// How a record maps onto its table: the columns (member, column name,
// flags) and the belongs-to relations that can be loaded with it. Each
// record type M provides
//     static constexpr std::string_view TableName();
//     static const database::Schema<M>& schema();
// and builds its schema once from column<&M::Field>("name", flags) and
// belongs_to<&M::Related, &M::RelatedID>("Related") entries (belongs_to is
// in relation_loading.hpp, since it runs queries).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timestamp.hpp"
#include "database/preload_path.hpp"
#include "database/sql_text.hpp"
#include "database/value.hpp"

namespace nd::database {

enum ColumnFlag : unsigned {
  kPrimaryKey = 1u << 0,  // assigned by the database on insert, read back
  kHasDefault = 1u << 1,  // a zero value is left to the column default on insert
  kCreatedAt = 1u << 2,   // set to the current time on insert when zero
  kUpdatedAt = 1u << 3,   // set on insert when zero and on every update
};

template <class M>
struct Column {
  std::string_view name;
  unsigned flags = 0;
  Result<Param> (*encode)(const M&);
  Status (*decode)(M&, const Cell&);
  bool (*is_zero)(const M&);
  void (*set_time)(M&, const Timestamp&);  // time columns only

  bool has(unsigned flag) const { return (flags & flag) != 0; }
};

class Session;

template <class M>
struct Relation {
  std::string_view name;
  // Loads the related rows of all `rows` in one query, then `nested` on them.
  Status (*load)(Session&, std::span<M* const> rows, const std::vector<PreloadNode>& nested);
  // Checks that the nested names exist, before any statement runs.
  Status (*validate)(const std::vector<PreloadNode>& nested);
};

template <class M>
struct Schema {
  Schema(std::string_view table_name, std::vector<Column<M>> cols, std::vector<Relation<M>> rels = {})
      : table(table_name), columns(std::move(cols)), relations(std::move(rels)) {
    for (const auto& c : columns) {
      if (!select_list.empty()) select_list += ", ";
      select_list += qualified(c.name);
    }
  }

  const Column<M>* find_column(std::string_view name) const {
    for (const auto& c : columns) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
  const Relation<M>* find_relation(std::string_view name) const {
    for (const auto& r : relations) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }
  // "table"."column"
  std::string qualified(std::string_view column) const;

  std::string_view table;
  std::vector<Column<M>> columns;
  std::vector<Relation<M>> relations;
  std::string select_list;  // every column, qualified, in declaration order
};

namespace detail {
template <class P>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using record = C;
  using field = T;
};
}  // namespace detail

template <class M>
std::string Schema<M>::qualified(std::string_view column) const {
  return qualified_name(table, column);
}

// A column backed by the data member `Member`, whose type needs a FieldCodec.
template <auto Member>
auto column(std::string_view name, unsigned flags = 0) {
  using M = typename detail::member_traits<decltype(Member)>::record;
  using T = typename detail::member_traits<decltype(Member)>::field;
  Column<M> c;
  c.name = name;
  c.flags = flags;
  c.encode = [](const M& m) { return FieldCodec<T>::encode(m.*Member); };
  c.decode = [](M& m, const Cell& cell) { return FieldCodec<T>::decode(cell, m.*Member); };
  c.is_zero = [](const M& m) { return FieldCodec<T>::is_zero(m.*Member); };
  if constexpr (std::is_same_v<T, Timestamp>) {
    c.set_time = [](M& m, const Timestamp& t) { m.*Member = t; };
  } else {
    c.set_time = nullptr;
  }
  return c;
}

// Checks a preload tree against M's relations, before any statement runs.
template <class M>
Status validate_preloads(const std::vector<PreloadNode>& nodes) {
  for (const PreloadNode& node : nodes) {
    const Relation<M>* rel = M::schema().find_relation(node.name);
    if (!rel) return failf("{}: unsupported relation \"{}\"", M::schema().table, node.name);
    if (auto st = rel->validate(node.children); !st) return st;
  }
  return ok();
}

}  // namespace nd::database
