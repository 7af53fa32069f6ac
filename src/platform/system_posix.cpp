/*
 * Reads names, environment, clock and temporary folder from a POSIX system, and carries out two
 * longer jobs: replacing a file and starting a browser. The file writer goes through write, fsync,
 * close and rename in that order, so the target's name moves to the new data only once it is
 * complete. The browser launch searches PATH first, then spawns a short-lived helper and reaps it.
 */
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

#include "platform/child_files_posix.h"

extern char** environ;

namespace talvane::platform {

namespace {

// Whether an executable of that name is in one of the PATH folders.
bool onSearchPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  // The default list stands in only for an unset PATH; one set to an empty string finds nothing.
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // "/a:/b" gives folder "/a" and leaves "/b"; the last folder has no colon, so rest becomes
    // empty and the loop ends.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (folder.empty()) continue;
    const std::string candidate = std::string(folder) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::string hostName() {
  char name[256] = {};
  // The last byte stays zero, since a truncated name may come back without a terminator.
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
  // Linux refuses a longer name outright instead of cutting it; the copy also supplies the
  // terminator a string_view lacks.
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
  // O_EXCL makes a name already taken fail rather than overwrite that file. The rename carries
  // mode 0600 over to the target, whatever mode the old file had.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failf("open {}: {}", tmp.string(), std::strerror(errno));
  auto failAndRemove = [&](const char* what) {
    // Copied first, because close and unlink may change errno.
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
    // A write may take only part: if 4096 of 10000 bytes go, the next call starts at 4096 with
    // 5904 left.
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failAndRemove("sync");
  // Handled apart from failAndRemove, which would close the descriptor a second time.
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
  // Best effort: the new file is already in place, so a folder that cannot be opened or synced is
  // not reported as a failure.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

// The launcher is started through `setsid -f`, which forks it into a session of its own and
// returns at once: the agent does not wait for the browser, and nothing is left for it to reap.
Result<> openBrowser(const std::string& url, std::string_view noBrowser) {
  if (!noBrowser.empty()) return {};
  // Checked beforehand because `setsid -f` returns success once it has forked, before a missing
  // launcher would show.
  if (!onSearchPath("xdg-open")) return fail("xdg-open: not found");
  const char* argv[] = {"setsid", "-f", "xdg-open", url.c_str(), nullptr};
  // The browser may run for days after the agent has ended: it must not keep the agent's port.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  closeInheritedFiles(actions);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "setsid", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return failf("xdg-open: {}", std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // This status is setsid's own and says nothing about whether a page opened.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("xdg-open: could not be started");
  return {};
}

}  // namespace talvane::platform
