// The agent's command line from outside: the questions it answers and the mistakes it refuses,
// all before it opens a socket, reads its settings or starts a scan.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/agent_process.h"

namespace talvane::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Loopback only, should an argument ever fail to stop the start.
const std::map<std::string, std::string> kLoopbackEnv = {{"SCAN_NETWORKS", "127.0.0.1/32"}};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CommandLine, QuestionsAreAnsweredAndMistakesRefusedBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usageOnStdout;
    bool usageOnStderr;
    std::string stdoutHas;
  };
  const Case cases[] = {
      {{"--help"}, 0, true, false, "SCAN_NETWORKS"},
      {{"-h"}, 0, true, false, "config.cfg"},
      {{"--version"}, 0, false, false, "talvane-agent dev\n"},
      {{"--bogus"}, 2, false, true, ""},
      {{"-x"}, 2, false, true, ""},
      {{"scan"}, 2, false, true, ""},
      {{"--help", "--bogus"}, 2, false, true, ""},  // one question at a time
      {{""}, 2, false, true, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    TempDir dir;
    AgentProcess agent({.workDir = dir.path(), .env = kLoopbackEnv, .args = c.args});
    const auto status = agent.waitForExit(10s);
    ASSERT_TRUE(status) << "still running: " << agent.stderrText();
    EXPECT_EQ(*status, c.status);
    const std::string out = agent.stdoutText();
    const std::string err = agent.stderrText();
    EXPECT_EQ(out.find("Usage: talvane-agent") != std::string::npos, c.usageOnStdout) << out;
    EXPECT_EQ(err.find("Usage: talvane-agent") != std::string::npos, c.usageOnStderr) << err;
    if (!c.stdoutHas.empty()) {
      EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << out;
    }
    // nothing of a start: no log line, no settings file, no firmware folder
    EXPECT_EQ(err.find("Starting Talvane Agent"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir.path() / "config.cfg"));
    EXPECT_FALSE(fs::exists(dir.path() / "firmware"));
  }
}

// The help names what the agent reads: every environment variable, its files and the web port.
TEST(CommandLine, HelpNamesWhatTheAgentReads) {
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(), .env = kLoopbackEnv, .args = {"--help"}});
  ASSERT_EQ(agent.waitForExit(10s).value_or(-1), 0) << agent.stderrText();
  const std::string out = agent.stdoutText();
  for (const char* read : {"API_KEY", "OVRA_AGENT_API_KEY", "AUTO_INSTALL_APIKEY", "ASIC_PASSWORD", "SCAN_NETWORKS",
                           "SCAN_INTERVAL", "NODE_ID", "FARM_HASH_ID", "FIRMWARE_CACHE_DIR", "SSL_CERT_FILE",
                           "TELEMETRY_BATCH_MB", "WEB_PASSWORD", "WEB_SESSION_IDLE", "ALLOWED_ORIGINS", "ALLOWED_HOSTS",
                           "config.cfg", "firmware/", "8082", "8182", "built in: 127.0.0.1/32"})
    EXPECT_NE(out.find(read), std::string::npos) << read << "\n" << out;
}

// Traced system calls show what the process itself did: answering an argument opens no socket.
TEST(CommandLine, AnsweringOpensNoSocket) {
  if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir;
  for (const std::string arg : {"--help", "--version", "--bogus"}) {
    SCOPED_TRACE(arg);
    const fs::path trace = dir.path() / "trace.txt";
    // LeakSanitizer cannot run under a tracer (a sanitizer build's own leak check would abort
    // the traced process at exit); the other tests check for leaks.
    const std::string command = "cd '" + dir.path().string() + "' && SCAN_NETWORKS=127.0.0.1/32 "
                                "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" timeout 20 strace -f -qq "
                                "-e trace=socket,connect,bind,listen -o '" + trace.string() + "' '" +
                                AgentProcess::binary().string() + "' " + arg + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), arg == "--bogus" ? 2 : 0);
    ASSERT_TRUE(fs::exists(trace));
    EXPECT_EQ(readAll(trace), "") << "system calls seen:\n" << readAll(trace);
    fs::remove(trace);
  }
}

}  // namespace
}  // namespace talvane::testing
