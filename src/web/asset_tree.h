// A read-only file tree held in memory: the browser application and the API documentation
// are compiled into the binary and served from here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::web {

struct EmbeddedFile {
  std::string_view path;  // "dist/index.html"
  std::string_view data;
};

class AssetTree {
 public:
  AssetTree() = default;
  explicit AssetTree(std::span<const EmbeddedFile> files, std::string root = "");

  // The file at path (relative to this tree's root), or nullopt.
  [[nodiscard]] std::optional<std::string_view> file(std::string_view path) const;
  [[nodiscard]] bool isDirectory(std::string_view path) const;
  // Names directly below a folder; folders end with "/". Sorted.
  [[nodiscard]] std::vector<std::string> list(std::string_view dir) const;
  // The sub-tree below dir, or nullopt when no file lies below it.
  [[nodiscard]] std::optional<AssetTree> subtree(std::string_view dir) const;

 private:
  std::span<const EmbeddedFile> files_;
  std::string root_;  // "" or "dist/assets/"
};

// The application and documentation compiled into this binary.
const AssetTree& embeddedAssets();

}  // namespace talvane::web
