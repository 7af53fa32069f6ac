// Pieces the firmware cache's two sources share: the folder and its index (firmware_cache.cpp,
// built wherever the cache is listed) and the fetches that fill it (firmware_cache_fetch.cpp,
// which also hashes what they bring and so needs OpenSSL).
#pragma once

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"
#include "net/url.h"
#include "platform/temp_file.h"

namespace talvane::firmwarecache::files {

inline Error fsError(const std::error_code& ec) { return Error{ec.message(), ErrorKind::Other, ec.value()}; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size of a regular file, or nullopt.
inline std::optional<std::int64_t> regularFileSize(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// A source URL as the index keeps it: without credentials or query values.
inline std::string redacted(const std::string& url) { return url.empty() ? std::string() : net::redactUrl(url); }

// Removes a file when the scope ends.
using platform::RemoveOnExit;

}  // namespace talvane::firmwarecache::files
