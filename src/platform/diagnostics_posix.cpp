#include "platform/diagnostics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/child_files_posix.h"

extern char** environ;

namespace talvane::platform {
namespace {

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return "ended abnormally";
}

}  // namespace

std::vector<std::string> dnsFlushCommand() { return {"resolvectl", "flush-caches"}; }

Result<std::string> reverseLookup(const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    return failf("lookup {}: not an IP address", address);
  }
  char host[NI_MAXHOST] = {};
  // Without NI_NAMEREQD the resolver answers an address it has no name for with the address
  // itself, which would read as a successful lookup.
  const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                               NI_NAMEREQD);
  if (rc == EAI_NONAME) return failf("lookup {}: no such host", address);
  if (rc == EAI_SYSTEM) return failf("lookup {}: {}", address, std::strerror(errno));
  if (rc != 0) return failf("lookup {}: {}", address, ::gai_strerror(rc));
  std::string name = host;
  // A name as the resolver gives it, without the root's trailing dot.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

CommandOutcome runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandOutcome outcome;
  if (argv.empty()) {
    outcome.status = fail("exec: no command");
    return outcome;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.status = failf("pipe: {}", std::strerror(errno));
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  closeInheritedFiles(actions);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT) {
      outcome.status = failf("exec: \"{}\": executable file not found in $PATH", argv[0]);
    } else {
      outcome.status = failf("exec: \"{}\": {}", argv[0], std::strerror(rc));
    }
    return outcome;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  // Read until the program and everything it started have closed the pipe, or the limit.
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, msLeft());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = true;
      break;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);

  // The pipe may close before the program ends, which then gets what is left of the limit; and
  // a program that has ended may have left something behind that still holds the pipe open:
  // its own exit status counts.
  int status = 0;
  pid_t waited = 0;
  for (;;) {
    waited = ::waitpid(pid, &status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    if (waited != 0) break;  // ended (or cannot be waited for)
    if (timedOut || msLeft() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  timedOut = waited == 0;
  if (timedOut) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = failf("{} did not finish within {} ms and was killed", argv[0], limit.count());
    return outcome;
  }
  if (waited < 0) {
    outcome.status = failf("wait: {}", std::strerror(errno));
    return outcome;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) outcome.status = fail(exitText(status));
  return outcome;
}

}  // namespace talvane::platform
