/*
 * Draws a random name, has the kernel create the file, and returns the path with the descriptor
 * already closed, so a caller reopens the file by name.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "platform/temp_file.h"

namespace talvane::platform {

namespace {
std::string randomText() {
  std::random_device rd;  // the kernel's generator: names cannot be predicted from earlier ones
  // Zero padding keeps the text at 24 hex digits: a draw of 255 becomes 000000ff.
  return fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
}
}  // namespace

Result<std::filesystem::path> createUniqueFile(const std::filesystem::path& dir, std::string_view prefix,
                                               std::string_view suffix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path path = dir / fmt::format("{}{}{}", prefix, randomText(), suffix);
    // With O_EXCL the existence check and the creation are one atomic step, leaving no gap between
    // them.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Another name cannot cure other errors: a missing folder (ENOENT) ends the loop on the first
    // attempt.
    if (errno != EEXIST) return failf("create {}: {}", path.string(), std::strerror(errno));
  }
  return failf("create a file in {}: every name tried was taken", dir.string());
}

}  // namespace talvane::platform
