// The agent started with settings as farms type them by hand: a key pasted with its line
// break, text in a legacy encoding, a scan range the sweep cannot use; and the settings page
// refusing what the agent could not use. Nothing here leaves 127.32.0.0/16.
#include <signal.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings_crypto.h"
#include "support/agent_process.h"
#include "support/http_get.h"

namespace talvane::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassphrase = "qz7_wolf_lantern_prism";
constexpr const char* kKeyRefusal =
    "api_key may hold printable ASCII characters only (no tabs, line breaks or other control characters)";

std::optional<Settings> settingsFile(const fs::path& dir) {
  std::ifstream in(dir / "config.cfg", std::ios::binary);
  const std::string sealed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto settings = crypto::DecryptSettings(sealed, kPassphrase);
  if (!settings) return std::nullopt;
  return *settings;
}

SimpleResponse postSettings(int port, const std::string& body) {
  return httpRequest("127.0.0.1", port, "POST", "/api/v1/settings", {{"Content-Type", "application/json"}}, body);
}

void stopAndExpectCleanExit(AgentProcess& agent) {
  agent.signal(SIGINT);
  const auto status = agent.waitForExit(40s);
  ASSERT_TRUE(status.has_value()) << agent.stderrText();
  EXPECT_EQ(*status, 0) << agent.stderrText();
}

TEST(SettingsProcess, EnvironmentTextIsStoredCleanlyAndRefusedRangesAreSaidOnce) {
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.32.0.1/32, 10.0.0.0/8"},
                              {"API_KEY", "key-1\n"},
                              {"ASIC_PASSWORD", "p\xe4ss"},
                              {"NODE_ID", "rig-\xe4"},
                              {"FARM_HASH_ID", "farm-\xff"}}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();

  // the settings file written at start holds the values as the agent uses them
  const auto stored = settingsFile(dir.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ApiKey, "key-1");
  EXPECT_EQ(stored->Password, "p\uFFFDss");
  EXPECT_EQ(stored->NodeID, "rig-\uFFFD");
  EXPECT_EQ(stored->FarmHashID, "farm-\uFFFD");
  EXPECT_EQ(stored->ScanNetworks, "127.32.0.1/32, 10.0.0.0/8") << "the environment's range list is kept as given";

  // and the log says what was changed, never the values
  const std::string startLog = agent.stderrText();
  for (const char* line : {"White space around the value of environment variable API_KEY was removed",
                           "Environment variable ASIC_PASSWORD is not valid UTF-8",
                           "Environment variable NODE_ID is not valid UTF-8",
                           "Environment variable FARM_HASH_ID is not valid UTF-8"})
    EXPECT_NE(startLog.find(line), std::string::npos) << line << "\n" << startLog;
  EXPECT_EQ(startLog.find("key-1"), std::string::npos);
  EXPECT_EQ(startLog.find("p\xe4ss"), std::string::npos);

  // The usable range is swept on every scan; the refused one is said once, with its reason.
  const std::string skipped = "Scan range '10.0.0.0/8' skipped: CIDR too large (>65536 addresses): 10.0.0.0/8";
  ASSERT_TRUE(agent.waitForCount("Checking 1 address(es)...", 1)) << agent.stderrText();
  ASSERT_TRUE(testsupport::eventually([&] {
    return httpRequest("127.0.0.1", *port, "POST", "/api/v1/scan").status == 202;  // 200 while one still runs
  })) << agent.stderrText();
  ASSERT_TRUE(agent.waitForCount("Checking 1 address(es)...", 2)) << agent.stderrText();
  EXPECT_EQ(agent.countLines(skipped), 1u) << agent.stderrText();

  // the settings page reads and saves the record
  const auto shown = httpRequest("127.0.0.1", *port, "GET", "/api/v1/settings");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(nlohmann::json::parse(shown.body)["settings"]["node_id"], "rig-\uFFFD");
  const auto saved = postSettings(*port, R"({"firmware_bins_url":"https://bins.invalid/x"})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(settingsFile(dir.path()));
  EXPECT_EQ(settingsFile(dir.path())->FirmwareBinsURL, "https://bins.invalid/x");

  stopAndExpectCleanExit(agent);
}

TEST(SettingsProcess, SettingsPageRefusesKeysAndRangesTheAgentCannotUse) {
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(), .env = {{"SCAN_NETWORKS", "127.32.0.2/32"}}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();

  struct Case {
    std::string body;
    std::string message;  // empty: any binding message
  } cases[] = {
      {R"({"api_key":"key-2\t"})", kKeyRefusal},
      {R"({"api_key":"key-2\n"})", kKeyRefusal},
      {R"({"scan_networks":"10.0.0.0/8"})", "CIDR too large (>65536 addresses): 10.0.0.0/8"},
      {R"({"scan_networks":"127.32.0.2/32,10.0.0.0/8"})", "CIDR too large (>65536 addresses): 10.0.0.0/8"},
      {"{\"password\":\"p\xe4ss\"}", ""},  // not UTF-8, so not JSON
  };
  for (const auto& c : cases) {
    const auto res = postSettings(*port, c.body);
    EXPECT_EQ(res.status, 400) << c.body << " -> " << res.body;
    const auto j = nlohmann::json::parse(res.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << res.body;
    EXPECT_EQ(j["code"], 2) << c.body;
    EXPECT_EQ(j["error_code"], "binding_error") << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(j["message"], c.message) << c.body;
    }
  }

  // nothing refused reached the settings, in memory or on disk, and the agent carries on
  const auto shown = httpRequest("127.0.0.1", *port, "GET", "/api/v1/settings");
  ASSERT_EQ(shown.status, 200);
  const auto j = nlohmann::json::parse(shown.body);
  EXPECT_EQ(j["settings"]["api_key"], "");
  EXPECT_EQ(j["settings"]["scan_networks"], "127.32.0.2/32");
  const auto stored = settingsFile(dir.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ApiKey, "");
  EXPECT_EQ(stored->ScanNetworks, "127.32.0.2/32");
  EXPECT_EQ(agent.stderrText().find("Scan network range changed"), std::string::npos);

  stopAndExpectCleanExit(agent);
}

// The key as a page or script that reaches the port sees it: masked, in every answer and in
// no log line; the settings page sending the mask back keeps it. A server that is not
// host:port is refused and the link stays as it was.
TEST(SettingsProcess, KeyIsNeverShownAndAServerThatCannotWorkIsRefused) {
  const std::string key = "ak_proc_secret_77c1";
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(), .env = {{"SCAN_NETWORKS", "127.32.0.3/32"}, {"API_KEY", key}}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();

  const auto shown = httpRequest("127.0.0.1", *port, "GET", "/api/v1/settings");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body.find(key), std::string::npos) << shown.body;
  const auto j = nlohmann::json::parse(shown.body);
  EXPECT_EQ(j["settings"]["api_key"], "••••77c1");
  EXPECT_EQ(j["api_key_set"], true);

  // the page sends back what it showed, with another change
  const auto kept = postSettings(*port, nlohmann::json{{"api_key", j["settings"]["api_key"]}, {"node_id", "rig-mask"}}.dump());
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.body.find(key), std::string::npos) << kept.body;
  auto stored = settingsFile(dir.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ApiKey, key);
  EXPECT_EQ(stored->NodeID, "rig-mask");

  const auto refused = postSettings(*port, R"({"grpc_server":"nonsense"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  const auto r = nlohmann::json::parse(refused.body, nullptr, false);
  ASSERT_TRUE(r.is_object()) << refused.body;
  EXPECT_EQ(r["error_code"], "validation_error");
  EXPECT_NE(r["message"].get<std::string>().find("grpc_server"), std::string::npos) << refused.body;
  stored = settingsFile(dir.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->GrpcServer, "");
  const auto after = nlohmann::json::parse(httpRequest("127.0.0.1", *port, "GET", "/api/v1/settings").body);
  EXPECT_EQ(after["settings"]["grpc_server"], "auto");
  EXPECT_EQ(after["grpc_server_auto"], true);

  stopAndExpectCleanExit(agent);
  const std::string log = agent.stderrText() + agent.stdoutText();
  EXPECT_EQ(log.find(key), std::string::npos) << "the key reached a log line";
  EXPECT_EQ(log.find("nonsense"), std::string::npos) << log;
}

// A server stored before the settings page checked it (or written by hand) that names no
// endpoint is not dialled: the agent says so and chooses automatically.
TEST(SettingsProcess, StoredServerThatIsNotHostAndPortIsIgnoredAtStart) {
  TempDir dir;
  Settings stored;
  stored.ScanNetworks = "127.32.0.4/32";
  stored.NodeID = "rig-stored";
  stored.ScanInterval = 60;
  stored.GrpcServer = "nonsense";
  const auto sealed = crypto::EncryptSettings(stored, kPassphrase);
  ASSERT_TRUE(sealed);
  std::ofstream(dir.path() / "config.cfg", std::ios::binary) << *sealed;

  AgentProcess agent({.workDir = dir.path(), .env = {}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  const std::string log = agent.stderrText();
  EXPECT_NE(log.find("⚠️ Monitoring server 'nonsense' from settings ignored (grpc_server must be"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Using monitoring server from settings"), std::string::npos) << log;
  const auto shown = nlohmann::json::parse(httpRequest("127.0.0.1", *port, "GET", "/api/v1/settings").body);
  EXPECT_EQ(shown["grpc_server_auto"], true);
  EXPECT_EQ(shown["settings"]["grpc_server"], "auto");
  stopAndExpectCleanExit(agent);
  EXPECT_EQ(agent.stderrText().find("reconnected to nonsense"), std::string::npos);
}

// A key that would leave the machine unencrypted is warned about when the agent connects. The
// agent runs in a network namespace of its own with nothing but loopback, so the off-machine
// endpoint is never reached.
TEST(SettingsProcess, KeySentWithoutTLSPastLoopbackIsWarnedAtConnect) {
  if (!AgentProcess::canIsolateNetwork()) GTEST_SKIP() << "needs unshare -n (root)";
  struct Case {
    std::string server;
    bool warned;
  };
  const Case cases[] = {{"10.255.255.1:50051", true}, {"127.0.0.1:50051", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    TempDir dir;
    Settings stored;
    stored.ScanNetworks = "127.32.0.5/32";
    stored.NodeID = "rig-clear";
    stored.ScanInterval = 60;
    stored.ApiKey = "ak_clear_secret_9d2e";
    stored.GrpcServer = c.server;
    const auto sealed = crypto::EncryptSettings(stored, kPassphrase);
    ASSERT_TRUE(sealed);
    std::ofstream(dir.path() / "config.cfg", std::ios::binary) << *sealed;

    AgentProcess agent({.workDir = dir.path(), .env = {}, .isolatedNetwork = true});
    ASSERT_TRUE(agent.waitForLine("Connected to monitoring server: " + c.server)) << agent.stderrText();
    const std::string warning = "⚠️ The API key is sent without TLS to " + c.server;
    EXPECT_EQ(agent.countLines(warning), c.warned ? 1u : 0u) << agent.stderrText();
    stopAndExpectCleanExit(agent);
    EXPECT_EQ(agent.stderrText().find("ak_clear_secret_9d2e"), std::string::npos);
  }
}

}  // namespace
}  // namespace talvane::testing
