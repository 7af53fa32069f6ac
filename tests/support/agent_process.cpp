/*
 * Runs the agent as a child process with an environment built from scratch and its output sent to
 * files in the work directory, and lets a test wait for what it does. The wait methods poll: they
 * reread the stderr file and call reap, which records the exit status once. That stored status is
 * shared by signalling, waiting and destruction, so a pid already collected is not used for a
 * kill. The work directory has to outlive the agent, so a TempDir is declared before it.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"

namespace talvane::testing {
namespace fs = std::filesystem;

namespace {
// A file that cannot be opened reads as empty text, which the callers take as no lines yet or,
// under /proc, as a process that is gone.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

fs::path AgentProcess::binary() {
  const char* path = std::getenv("AGENT_BINARY");
  if (!path || !*path) throw std::runtime_error("AGENT_BINARY is not set");
  return path;
}

// Tries the real operation, since permission for it is the kernel's decision; ip is needed as well
// to bring loopback up in the constructor's script.
bool AgentProcess::canIsolateNetwork() {
  return std::system("unshare -n true >/dev/null 2>&1") == 0 && std::system("command -v ip >/dev/null 2>&1") == 0;
}

// The trial mount lives in a private namespace and disappears with its shell, leaving the host's
// /mnt alone.
bool AgentProcess::canUseMountNamespace() {
  return std::system("unshare -m --propagation private sh -c 'mount -t tmpfs -o size=4k tmpfs /mnt' >/dev/null 2>&1") == 0;
}

AgentProcess::AgentProcess(Options options) : options_(std::move(options)) {
  stdoutPath_ = options_.workDir / "agent.stdout";
  stderrPath_ = options_.workDir / "agent.stderr";
  std::vector<std::string> envStrings = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + options_.workDir.string()};
  // A variable the test sets itself wins over the one passed through (the first one counts).
  for (const char* passThrough : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "SSL_CERT_FILE", kFirstWebPortVariable})
    if (const char* v = std::getenv(passThrough); v != nullptr && options_.env.count(passThrough) == 0)
      envStrings.push_back(std::string(passThrough) + "=" + v);
  for (const auto& [k, v] : options_.env) envStrings.push_back(k + "=" + v);
  if (!options_.realPeriods) {
    for (const auto& [k, v] : shortPeriods())
      if (options_.env.count(k) == 0) envStrings.push_back(k + "=" + v);
  }
  // The pointers go into the strings of envStrings, so they are collected only after the last
  // push_back; a later reallocation would leave them dangling.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string bin = binary().string();
  std::vector<std::string> args;
  if (!options_.mountSetup.empty()) {
    args = {"unshare", "-m", "--propagation", "private"};
    // The shell gets the binary as $0 and the agent's arguments as $@. The cd enters the directory
    // again by path, so that a mount placed over it is seen. With exec the agent keeps the spawned
    // pid, and signals and waitpid reach it directly.
    std::string script = "{ " + options_.mountSetup + "\n} && cd \"$(pwd -P)\" && exec \"$0\" \"$@\"";
    if (options_.isolatedNetwork) {
      args.insert(args.begin() + 1, "-n");
      script = "ip link set lo up && " + script;
    }
    args.insert(args.end(), {"sh", "-c", script, bin});
  } else if (options_.isolatedNetwork) {
    // A new network namespace starts with loopback down, so it is brought up before the agent
    // runs.
    args = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", bin};
  } else {
    args = {bin};
  }
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order: the output files are opened before the directory changes, so a
  // relative workDir still resolves from the test's own directory.
  posix_spawn_file_actions_addchdir_np(&actions, options_.workDir.c_str());
  // The test's own sockets (simulated miners on port 80, listeners) stay with the test: an
  // agent that inherited them would keep those ports taken after the test ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the agent");
}

AgentProcess::~AgentProcess() {
  // Once the exit status is collected the kernel may give the pid to another process, so only an
  // uncollected child is killed. The blocking waitpid then keeps it from staying a zombie.
  if (!exitStatus_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Never blocks. An exit can be collected only once, so the status is kept for later calls. Death
// by signal is reported as in a shell: SIGKILL, 9, becomes 137.
bool AgentProcess::reap() {
  if (exitStatus_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// Searches from the start of the file on each poll, so a line written before the call matches at
// once. Returns the whole first matching line, or nothing on timeout or exit.
std::optional<std::string> AgentProcess::waitForLine(const std::string& text, std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  testsupport::eventually(
      [&] {
        // Checked before the file is read: lines written just before the exit still count.
        const bool ended = reap();
        std::istringstream lines(readFile(stderrPath_));
        for (std::string line; std::getline(lines, line);) {
          if (line.find(text) != std::string::npos) {
            found = line;
            return true;
          }
        }
        return ended;  // the line will never come
      },
      limit);
  return found;
}

std::size_t AgentProcess::countLines(const std::string& text) const {
  std::istringstream lines(readFile(stderrPath_));
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool AgentProcess::waitForCount(const std::string& text, std::size_t n, std::chrono::milliseconds limit) {
  bool reached = false;
  testsupport::eventually(
      [&] {
        const bool ended = reap();
        // Counts from the agent's start, not from this call: waiting for a second occurrence means
        // passing 2.
        reached = countLines(text) >= n;
        return reached || ended;
      },
      limit);
  return reached;
}

std::optional<int> AgentProcess::waitForWebPort(std::chrono::milliseconds limit) {
  auto line = waitForLine("Web interface: http://localhost:", limit);
  if (!line) return std::nullopt;
  const int port = std::stoi(line->substr(line->rfind(':') + 1));
  // Process tests run side by side only as long as each agent keeps to its own ports.
  if (const char* first = std::getenv(kFirstWebPortVariable); first != nullptr && options_.env.count(kFirstWebPortVariable) == 0) {
    const int from = std::atoi(first);
    // Both ends are included: a first port of 20000 accepts 20000 to 20100.
    if (port < from || port > from + 100)
      throw std::runtime_error("the agent took web port " + std::to_string(port) + ", outside the range from " + first +
                               " this test runs in");
  }
  return port;
}

void AgentProcess::signal(int sig) {
  if (!exitStatus_) ::kill(pid_, sig);
}

std::optional<int> AgentProcess::waitForExit(std::chrono::milliseconds limit) {
  // On timeout the status is still empty, and that is what the caller gets.
  testsupport::eventually([&] { return reap(); }, limit);
  return exitStatus_;
}

std::string AgentProcess::stderrText() const { return readFile(stderrPath_); }
std::string AgentProcess::stdoutText() const { return readFile(stdoutPath_); }

long AgentProcess::residentKiB() const {
  std::istringstream status(readFile("/proc/" + std::to_string(pid_) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long AgentProcess::privateKiB() const {
  // Anonymous rather than Private_Dirty + Private_Clean: a library's clean private pages are file
  // pages the kernel drops and re-reads at will. Swap counts what a busy machine pushed out.
  std::istringstream rollup(readFile("/proc/" + std::to_string(pid_) + "/smaps_rollup"));
  // Anonymous starts at -1 to tell an unreadable rollup from a real zero, while a missing Swap
  // line simply adds nothing: 12000 and 300 give 12300.
  long anonymous = -1, swap = 0;
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Anonymous:", 0) == 0) anonymous = std::stol(line.substr(10));
    if (line.rfind("Swap:", 0) == 0) swap = std::stol(line.substr(5));
  }
  return anonymous < 0 ? -1 : anonymous + swap;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() / ("talvane-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which would end the test
  // program from a destructor.
  fs::remove_all(path_, ec);
}

}  // namespace talvane::testing
