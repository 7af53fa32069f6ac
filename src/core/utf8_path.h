// Paths to and from the UTF-8 text the agent keeps everywhere else (settings, environment, log,
// JSON). A std::string handed to std::filesystem::path is read in the system's narrow code page
// on Windows, which garbles or refuses a folder such as C:\Users\Дмитрий; these go through the
// char8_t forms, which mean UTF-8 on every system and change nothing on Linux.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talvane {

inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace talvane
