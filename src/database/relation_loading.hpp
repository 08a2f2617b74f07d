#pragma once
// Belongs-to relations and their eager loading: the related records of a
// batch of rows come in one query by primary key, then their own nested
// relations the same way.

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "database/preload_path.hpp"
#include "database/query_builder.hpp"
#include "database/schema.hpp"
#include "database/session.hpp"

namespace nd::database {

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
  auto statement = q.find_statement();
  if (!statement) return std::unexpected(statement.error());
  statement->name = fmt::format("preload_{}", Related::schema().table);
  auto related = q.find_from(session.run(*statement));
  if (!related) return std::unexpected(related.error());
  // Each related record is copied into every row that refers to it but the
  // last, which takes it over: most rows of a page refer to a record of
  // their own, and copying its strings and lists was most of the cost.
  struct Uses {
    Related* record;
    std::size_t left = 0;
  };
  std::unordered_map<std::uint64_t, Uses> by_id;
  by_id.reserve(related->size());
  for (Related& r : *related) by_id.emplace(r.ID, Uses{&r});
  for (auto* row : rows) {
    auto it = by_id.find(row->*ForeignKey);
    if (it != by_id.end()) ++it->second.left;
  }
  for (auto* row : rows) {
    auto it = by_id.find(row->*ForeignKey);
    if (it == by_id.end()) continue;
    if (--it->second.left == 0) {
      row->*Object = std::move(*it->second.record);
    } else {
      row->*Object = *it->second.record;
    }
  }
  return ok();
}

// The related record `Object`, found by its primary key in `ForeignKey`.
template <auto Object, auto ForeignKey>
auto belongs_to(std::string_view name) {
  using M = typename detail::member_traits<decltype(Object)>::record;
  using Related = typename detail::member_traits<decltype(Object)>::field;
  return Relation<M>{name, &load_belongs_to<Object, ForeignKey>, &validate_preloads<Related>};
}

}  // namespace nd::database
