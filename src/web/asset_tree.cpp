/*
 * Answers path lookups over a flat span of embedded files by comparing string prefixes; a folder
 * exists only as the shared beginning of file paths. A subtree is the same span with a longer
 * root_, and each lookup puts root_ in front of the caller's path. Nothing is copied from the
 * span, and file() hands out views into it, so the array and its bytes must outlive the trees and
 * those views.
 */
#include "web/asset_tree.h"

#include <algorithm>
#include <set>

namespace talvane::web {

AssetTree::AssetTree(std::span<const EmbeddedFile> files, std::string root) : files_(files), root_(std::move(root)) {}

std::optional<std::string_view> AssetTree::file(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const auto& f : files_) {
    // The length test comes first: it ensures f.path is at least as long as root_, without which
    // substr(root_.size()) could throw.
    if (f.path.size() == root_.size() + path.size() && f.path.substr(0, root_.size()) == root_ &&
        f.path.substr(root_.size()) == path)
      return f.data;
  }
  return std::nullopt;
}

bool AssetTree::isDirectory(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The closing "/" stops a match inside a name: "assets" becomes "assets/", which "assets2/a.js"
  // does not begin with. An empty path means the root itself and gets no slash.
  std::string prefix = root_ + std::string(path) + (path.empty() ? "" : "/");
  return std::any_of(files_.begin(), files_.end(), [&](const EmbeddedFile& f) {
    return f.path.size() > prefix.size() && f.path.substr(0, prefix.size()) == prefix;
  });
}

std::vector<std::string> AssetTree::list(std::string_view dir) const {
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string prefix = root_ + std::string(dir) + (dir.empty() ? "" : "/");
  std::set<std::string> names;
  for (const auto& f : files_) {
    if (f.path.size() <= prefix.size() || f.path.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = f.path.substr(prefix.size());
    auto slash = rest.find('/');
    // Below "dist/", both "dist/assets/a.js" and "dist/assets/b.js" give "assets/"; the set keeps
    // one of them and supplies the sorted order.
    names.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
  }
  return {names.begin(), names.end()};
}

std::optional<AssetTree> AssetTree::subtree(std::string_view dir) const {
  if (!isDirectory(dir)) return std::nullopt;
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return AssetTree(files_, root_ + std::string(dir) + "/");
}

}  // namespace talvane::web
