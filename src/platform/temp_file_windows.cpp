#include <windows.h>

#include <random>

#include <fmt/format.h>

#include "platform/temp_file.h"

namespace talvane::platform {

namespace {
std::string randomText() {
  std::random_device rd;  // the system's generator: names cannot be predicted from earlier ones
  return fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
}
}  // namespace

Result<std::filesystem::path> createUniqueFile(const std::filesystem::path& dir, std::string_view prefix,
                                               std::string_view suffix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path path = dir / fmt::format("{}{}{}", prefix, randomText(), suffix);
    // CREATE_NEW fails when anything, a link included, already has the name.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
      return path;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return failf("create {}: error {}", path.string(), static_cast<unsigned long>(error));
  }
  return failf("create a file in {}: every name tried was taken", dir.string());
}

}  // namespace talvane::platform
