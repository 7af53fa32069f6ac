// Runs the built agent binary as a child process in a folder of its own, with a chosen
// environment, and watches what it prints. Used by the whole-process tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace talvane::testing {

// The agent's periods as the process tests run it, unless a test asks for the real ones. A
// development build takes them from AGENT_TEST_* variables: the Control stream's keep-alive and
// the streams' maintenance come every few hundred milliseconds instead of every 10 to 30 s, the
// health grace period lasts a second, and a miner that does not answer is given up after 3 s.
inline const std::map<std::string, std::string>& shortPeriods() {
  static const std::map<std::string, std::string> periods{
      {"AGENT_TEST_MAINTENANCE_MS", "500"},        {"AGENT_TEST_UNREACHABLE_MAINTENANCE_MS", "1500"},
      {"AGENT_TEST_GRACE_MS", "1000"},             {"AGENT_TEST_KEEPALIVE_MS", "1000"},
      {"AGENT_TEST_MINER_TIMEOUT_MS", "3000"},
  };
  return periods;
}

// Set by the test runner: the first web port the agents of this test try (see
// tests/integration/CMakeLists.txt), passed on to every agent the test starts.
inline constexpr const char* kFirstWebPortVariable = "AGENT_TEST_FIRST_WEB_PORT";

class AgentProcess {
 public:
  struct Options {
    std::filesystem::path workDir;
    std::map<std::string, std::string> env;  // added to a minimal environment
    bool isolatedNetwork = false;            // run in a new network namespace of its own
    // When set, the agent runs in a new mount namespace of its own, started by this shell
    // command (run in workDir); the agent starts in the folder the command leaves it in.
    // Mounts made there (a tiny or read-only file system) are seen by the agent alone.
    std::string mountSetup;
    // Run with the agent's own periods instead of shortPeriods() (a variable set in env wins
    // either way).
    bool realPeriods = false;
    // Command-line arguments after the program name.
    std::vector<std::string> args;
  };
  explicit AgentProcess(Options options);
  ~AgentProcess();  // kills the process if it still runs

  // Waits until stderr holds a line containing text; returns that line. Gives up early when
  // the agent has ended.
  std::optional<std::string> waitForLine(const std::string& text,
                                         std::chrono::milliseconds limit = testsupport::kWaitLimit);
  // Lines of stderr that contain text.
  std::size_t countLines(const std::string& text) const;
  // Waits until at least n lines of stderr contain text; false at the limit or when the agent
  // has ended first.
  bool waitForCount(const std::string& text, std::size_t n, std::chrono::milliseconds limit = testsupport::kWaitLimit);
  // The port of the "Web interface: http://localhost:<port>" line.
  std::optional<int> waitForWebPort(std::chrono::milliseconds limit = testsupport::kWaitLimit);
  void signal(int sig);
  // Exit status, or nullopt when it did not exit within the limit.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = testsupport::kWaitLimit);
  std::string stderrText() const;
  std::string stdoutText() const;
  pid_t pid() const { return pid_; }
  // Resident memory in KiB as the kernel reports it. Most of it is pages of shared libraries,
  // whose count depends on what the machine did before, so it makes a poor bound.
  long residentKiB() const;
  // Memory the process owns itself, in KiB: its anonymous pages (heap, thread stacks, the
  // written data of the program and its libraries) plus those swapped out, from
  // /proc/<pid>/smaps_rollup; -1 when that cannot be read.
  long privateKiB() const;

  static std::filesystem::path binary();
  static bool canIsolateNetwork();
  static bool canUseMountNamespace();

 private:
  bool reap();  // true once the process has ended; its status is then in exitStatus_

  Options options_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::filesystem::path stdoutPath_, stderrPath_;
};

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace talvane::testing
