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

namespace talvane::testing {

class AgentProcess {
 public:
  struct Options {
    std::filesystem::path workDir;
    std::map<std::string, std::string> env;  // added to a minimal environment
    bool isolatedNetwork = false;            // run in a new network namespace of its own
  };
  explicit AgentProcess(Options options);
  ~AgentProcess();  // kills the process if it still runs

  // Waits until stderr holds a line containing text; returns that line.
  std::optional<std::string> waitForLine(const std::string& text, std::chrono::milliseconds limit);
  // The port of the "Web interface: http://localhost:<port>" line.
  std::optional<int> waitForWebPort(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void signal(int sig);
  // Exit status, or nullopt when it did not exit within the limit.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);
  std::string stderrText() const;
  std::string stdoutText() const;
  pid_t pid() const { return pid_; }
  // Resident memory in KiB as the kernel reports it.
  long residentKiB() const;

  static std::filesystem::path binary();
  static bool canIsolateNetwork();

 private:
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
