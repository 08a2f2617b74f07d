/*
 * Builds a chain by recursing on the text after the first dot, and merges chains by name: "A.B"
 * then "A.C" leaves one A holding B and C.
 */
#include "database/preload_path.hpp"

namespace nd::database {

PreloadNode preload_path(std::string_view path) {
  std::size_t dot = path.find('.');
  PreloadNode node{std::string(path.substr(0, dot)), {}};
  if (dot != std::string_view::npos) node.children.push_back(preload_path(path.substr(dot + 1)));
  return node;
}

void merge_preload(std::vector<PreloadNode>& tree, const PreloadNode& node) {
  for (PreloadNode& existing : tree) {
    if (existing.name == node.name) {
      for (const PreloadNode& child : node.children) merge_preload(existing.children, child);
      return;
    }
  }
  tree.push_back(node);
}

}  // namespace nd::database
