// Files with names nobody can guess, created by the agent alone.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace talvane::platform {

// Creates a new empty file in `dir` named prefix + random text + suffix (on POSIX systems
// readable and writable by the agent's user only; on Windows the folder's access rules apply).
// The creation fails rather than open a file (or a link) that someone else placed under that
// name first; a name already taken is retried with another.
Result<std::filesystem::path> createUniqueFile(const std::filesystem::path& dir, std::string_view prefix,
                                               std::string_view suffix);

// Removes a file when the scope ends, whatever way it ends; an empty path removes nothing.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace talvane::platform
