// Operating-system services the agent needs, with one implementation per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvane::platform {

// The computer's host name, or "" when it cannot be read.
std::string hostName();

// An environment variable's value, or nullopt when unset.
std::optional<std::string> getEnv(const std::string& name);

std::int64_t unixNow();

// Writes bytes to a temporary file beside `path` (owner read/write only), flushes it to
// disk, then renames it over `path`: a crash or a full disk leaves the old file intact.
Result<> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Opens url in the user's default browser. Does nothing, successfully, when `noBrowser`
// is non-empty.
Result<> openBrowser(const std::string& url, std::string_view noBrowser);

}  // namespace talvane::platform
