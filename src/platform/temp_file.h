// Files with names nobody can guess, created by the agent alone.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace talvane::platform {

// Creates a new empty file in `dir` named prefix + random text + suffix (on POSIX systems
// readable and writable by the agent's user only; on Windows the folder's access rules apply).
// The creation fails rather than open a file (or a link) that someone else placed under that
// name first; a name already taken is retried with another.
Result<std::filesystem::path> createUniqueFile(const std::filesystem::path& dir, std::string_view prefix,
                                               std::string_view suffix);

}  // namespace talvane::platform
