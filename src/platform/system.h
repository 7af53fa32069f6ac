// Operating-system services the agent needs, with one implementation per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvane::platform {

// The computer's host name, or "" when it cannot be read.
std::string hostName();

// The names this computer answers to on the local network, lower case and without
// duplicates: its host name, the host name's first label when it is fully qualified, and
// that label under ".local" (multicast DNS). Windows adds its DNS and NetBIOS names. Empty
// when none can be read.
std::vector<std::string> ownNames();
// The names ownNames() derives from the names the system reports.
std::vector<std::string> ownNamesOf(const std::vector<std::string>& reported);

// An environment variable's value, or nullopt when unset.
std::optional<std::string> getEnv(const std::string& name);

std::int64_t unixNow();

// Names the calling thread for tools that list threads (the first 15 bytes are kept).
void setThreadName(std::string_view name);

// The system's folder for temporary files: TMPDIR or /tmp, on Windows the user's temporary
// folder (GetTempPathW).
Result<std::filesystem::path> temporaryDirectory();

// Writes bytes to a temporary file beside `path` (owner read/write only), flushes it to
// disk, then renames it over `path`: a crash or a full disk leaves the old file intact.
Result<> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Opens url in the user's default browser. Does nothing, successfully, when `noBrowser`
// is non-empty.
Result<> openBrowser(const std::string& url, std::string_view noBrowser);

}  // namespace talvane::platform
