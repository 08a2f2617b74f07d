#pragma once
// Eager-loading paths: "Listing.Record" names the relation Listing of a
// record and, on the listings found, their Record.

#include <string>
#include <string_view>
#include <vector>

namespace nd::database {

// One step of an eager-loading path ("Listing.Record" is Listing with the
// child Record); siblings sharing a first step share its query.
struct PreloadNode {
  std::string name;
  std::vector<PreloadNode> children;
};

// "Listing.Record" as a chain of nodes.
PreloadNode preload_path(std::string_view path);
// Adds the chain to the tree, sharing steps already present.
void merge_preload(std::vector<PreloadNode>& tree, const PreloadNode& node);

}  // namespace nd::database
