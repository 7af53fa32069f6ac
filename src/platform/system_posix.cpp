#include "platform/system.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

extern char** environ;

namespace talvane::platform {

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::vector<std::string> ownNames() { return ownNamesOf({hostName()}); }

std::optional<std::string> getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void setThreadName(std::string_view name) {
  const std::string text(name.substr(0, 15));
#if defined(__APPLE__)
  pthread_setname_np(text.c_str());
#else
  pthread_setname_np(pthread_self(), text.c_str());
#endif
}

Result<std::filesystem::path> temporaryDirectory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return failf("temporary folder: {}", ec.message());
  return dir;
}

Result<> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path dir = path.parent_path();
  std::random_device rd;
  std::filesystem::path tmp = (dir.empty() ? std::filesystem::path(".") : dir) /
                              ("." + path.filename().string() + ".tmp-" + std::to_string(rd()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failf("open {}: {}", tmp.string(), std::strerror(errno));
  auto failAndRemove = [&](const char* what) {
    std::string reason = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return failf("{} {}: {}", what, tmp.string(), reason);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failAndRemove("write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failAndRemove("sync");
  if (::close(fd) != 0) {
    std::string reason = std::strerror(errno);
    ::unlink(tmp.c_str());
    return failf("close {}: {}", tmp.string(), reason);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string reason = std::strerror(errno);
    ::unlink(tmp.c_str());
    return failf("rename {}: {}", path.string(), reason);
  }
  // Make the rename itself durable.
  int dirFd = ::open((dir.empty() ? std::filesystem::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

Result<> openBrowser(const std::string& url, std::string_view noBrowser) {
  if (!noBrowser.empty()) return {};
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) return failf("xdg-open: {}", std::strerror(rc));
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return failf("xdg-open: {}", std::strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("xdg-open: exit status non-zero");
  return {};
}

}  // namespace talvane::platform
