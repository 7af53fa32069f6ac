// Starts the built agent and checks it from outside: start-up lines, the settings file,
// the web port, the HTTP answers and the shutdown.
#include <openssl/evp.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings_crypto.h"
#include "net/ports.h"
#include "support/agent_process.h"
#include "support/http_get.h"
#include "support/sanitizers.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace talvane::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Loopback only: nothing here may ever scan a real network.
const std::map<std::string, std::string> kLoopbackEnv = {{"SCAN_NETWORKS", "127.0.0.1/32"}};
#if !AGENT_ADDRESS_SANITIZER
// An idle agent owns about 3.2 MB (heap, thread stacks, written library data); this leaves room
// for noise, not for a leak or a cache that grows unasked.
constexpr long kIdlePrivateLimitKiB = 8 * 1024;
#endif

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens the settings file with plain OpenSSL calls: MD5(pass phrase) as AES-128-GCM key.
std::optional<std::string> openSettingsFile(const std::string& sealed, const std::string& passphrase) {
  if (sealed.size() < 28) return std::nullopt;
  unsigned char key[16];
  unsigned int keyLength = 0;
  EVP_Digest(passphrase.data(), passphrase.size(), key, &keyLength, EVP_md5(), nullptr);
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  std::size_t n = sealed.size() - 28;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, bytes) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + 12, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 12 + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

void stopAndExpectCleanExit(AgentProcess& agent) {
  agent.signal(SIGINT);
  auto status = agent.waitForExit(40s);
  ASSERT_TRUE(status.has_value()) << agent.stderrText();
  EXPECT_EQ(*status, 0) << agent.stderrText();
}

TEST(AgentProcess, StartsServesAndStopsInOrder) {
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(), .env = kLoopbackEnv});
  auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();

  // the start-up lines, in order
  std::string log = agent.stderrText();
  auto starting = log.find("Starting Talvane Agent...");
  auto loaded = log.find("Config loaded: networks=127.0.0.1/32, server=");
  auto web = log.find("Web interface: http://localhost:" + std::to_string(*port));
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(loaded, std::string::npos) << log;
  EXPECT_LT(starting, loaded);
  EXPECT_LT(loaded, web);
  // every log line carries the local date and time
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting Talvane Agent\.\.\.)")));

  // an environment override means the settings file is written at start, sealed and complete
  auto plain = openSettingsFile(readAll(dir.path() / "config.cfg"), "qz7_wolf_lantern_prism");
  ASSERT_TRUE(plain) << "config.cfg must open with AES-128-GCM under MD5 of the default pass phrase";
  auto json = nlohmann::ordered_json::parse(*plain);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_key", "password", "scan_networks", "scan_interval", "node_id",
                                            "farm_hash_id", "grpc_server", "max_parallel_updates",
                                            "max_parallel_discovery_ip", "firmware_bins_url",
                                            "firmware_version_list", "build_name"}));
  EXPECT_EQ(json["scan_networks"], "127.0.0.1/32");
  EXPECT_EQ(fs::status(dir.path() / "config.cfg").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool pageExpected;
    bool emptyBody;
  } cases[] = {
      {"OPTIONS", "/api/v1/anything", {}, 204, false, true},
      {"GET", "/", {}, 200, true, false},
      {"GET", "/some/app/view", {}, 200, true, false},
      {"GET", "/settings", {}, 200, true, false},
      {"GET", "/assets/missing", {}, 404, false, true},
      {"GET", "/vite.svg", {}, 404, false, true},
      {"POST", "/api/v1/no-such-route", {}, 404, false, false},
      {"POST", "/api/v1/no-such-route", {{"Origin", "https://evil.example"}}, 403, false, false},
  };
  for (const auto& c : cases) {
    auto res = httpRequest("127.0.0.1", *port, c.method, c.path, c.headers);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    if (c.pageExpected) {
      EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8") << c.path;
      EXPECT_NE(res.body.find("<title>TARKO monitoring</title>"), std::string::npos) << c.path;
    }
    if (c.emptyBody) {
      EXPECT_TRUE(res.body.empty()) << c.path;
    }
    if (c.status == 204) {
      EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Origin, Authorization, Content-Type");
    }
  }
  // a missing endpoint is a failure with the REST error body, never the page
  auto missing = httpRequest("127.0.0.1", *port, "POST", "/api/v1/no-such-route", {});
  auto missingBody = nlohmann::json::parse(missing.body, nullptr, false);
  EXPECT_EQ(missingBody.value("error_code", ""), "not_found") << missing.body;
  // the API document and its viewer are served by the agent itself
  auto viewer = httpRequest("127.0.0.1", *port, "GET", "/swagger/index.html", {});
  EXPECT_EQ(viewer.status, 200);
  EXPECT_EQ(viewer.header("Content-Type"), "text/html; charset=utf-8");
  auto doc = nlohmann::json::parse(httpRequest("127.0.0.1", *port, "GET", "/swagger/doc.json", {}).body, nullptr, false);
  EXPECT_EQ(doc["info"].value("title", ""), "Talvane Agent API");
  // the access log goes to standard output
  EXPECT_NE(agent.stdoutText().find("\"/vite.svg\""), std::string::npos);

#if !AGENT_ADDRESS_SANITIZER
  // The idle agent is judged by the memory it owns: its resident figure is mostly shared library
  // pages, which come and go with what the machine did before, and is only reported.
  const long rss = agent.residentKiB();
  const long own = agent.privateKiB();
  RecordProperty("idle_rss_kib", std::to_string(rss));
  RecordProperty("idle_private_kib", std::to_string(own));
  std::printf("idle agent: %ld KiB resident, %ld KiB private\n", rss, own);
  EXPECT_GT(rss, 0);
  EXPECT_GT(own, 0) << "no anonymous memory figure in /proc/" << agent.pid() << "/smaps_rollup";
  EXPECT_LT(own, kIdlePrivateLimitKiB) << "idle agent must own less than " << kIdlePrivateLimitKiB << " KiB";
#endif

  agent.signal(SIGINT);
  agent.signal(SIGINT);  // a second interrupt changes nothing
  auto status = agent.waitForExit(40s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  log = agent.stderrText();
  auto shutting = log.find("Shutting down...");
  auto stopped = log.find("Stopped");
  ASSERT_NE(shutting, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(shutting, stopped);
}

TEST(AgentProcess, TerminationSignalAlsoStopsCleanly) {
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(), .env = kLoopbackEnv});
  ASSERT_TRUE(agent.waitForWebPort()) << agent.stderrText();
  agent.signal(SIGTERM);
  auto status = agent.waitForExit(40s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(agent.stderrText().find("Stopped"), std::string::npos);
}

// Without SCAN_NETWORKS a development build scans its built-in range, which is loopback: a
// development agent started by hand or by a script reaches nothing past the machine. Should
// that ever break, the agent here runs in a network namespace of its own that has nothing but
// loopback, so no packet can leave.
TEST(AgentProcess, DevelopmentBuildWithoutScanNetworksScansOnlyLoopbackAndWritesNoSettingsFile) {
  if (!AgentProcess::canIsolateNetwork()) GTEST_SKIP() << "needs unshare -n (root)";
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(), .env = {}, .isolatedNetwork = true});
  ASSERT_TRUE(agent.waitForWebPort()) << agent.stderrText();
  EXPECT_FALSE(fs::exists(dir.path() / "config.cfg"));

  // The ranges it takes (the agent's own namespace is out of the test's reach, so its log says)
  const auto configLine = agent.waitForLine("Config loaded: networks=");
  ASSERT_TRUE(configLine) << agent.stderrText();
  std::smatch found;
  ASSERT_TRUE(std::regex_search(*configLine, found, std::regex(R"(networks=(.*), server=)"))) << *configLine;
  const std::string listed = found[1].str();
  std::vector<std::string> ranges;
  for (std::size_t start = 0; start <= listed.size();) {
    const auto end = std::min(listed.find(',', start), listed.size());
    ranges.push_back(listed.substr(start, end - start));
    start = end + 1;
  }
  std::string joined;
  for (const auto& range : ranges) {
    EXPECT_TRUE(std::regex_match(range, std::regex(R"(127\.\d+\.\d+\.\d+(/(8|9|[12]\d|3[0-2]))?)")))
        << "not a loopback range: " << range;
    joined += (joined.empty() ? "" : " ") + range;
  }
  // and the sweep covers exactly those
  const auto scanning = agent.waitForLine("Scanning networks: [");
  ASSERT_TRUE(scanning) << agent.stderrText();
  EXPECT_NE(scanning->find("[" + joined + "]"), std::string::npos) << *scanning;
  ASSERT_TRUE(agent.waitForLine("Checking ")) << agent.stderrText();
  EXPECT_EQ(agent.stderrText().find("192.168."), std::string::npos) << agent.stderrText();
  stopAndExpectCleanExit(agent);
}

TEST(AgentProcess, SecondAgentTakesTheNextFreePort) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(boost::asio::ip::tcp::v4(), ec);
  // Held as an agent holds it, so connections of earlier tests still winding down do not count.
  if (!ec) holder.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) holder.bind({boost::asio::ip::tcp::v4(), 8082}, ec);
  if (!ec) holder.listen(16, ec);
  if (ec) GTEST_SKIP() << "port 8082 is in use by something else";
  auto expected = net::GetAvailablePort(8083, 8182);
  ASSERT_TRUE(expected);

  TempDir dir;
  AgentProcess agent({.workDir = dir.path(), .env = kLoopbackEnv});
  auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  EXPECT_EQ(*port, *expected);
  stopAndExpectCleanExit(agent);
}

TEST(AgentProcess, InvalidStoredSettingsStopStartUp) {
  TempDir dir;
  Settings s;
  s.ScanNetworks = "127.0.0.1/32";
  s.NodeID = "n";
  s.ScanInterval = 30;
  auto sealed = crypto::EncryptSettings(s, "qz7_wolf_lantern_prism");
  ASSERT_TRUE(sealed);
  std::ofstream(dir.path() / "config.cfg", std::ios::binary) << *sealed;

  AgentProcess agent({.workDir = dir.path(), .env = {}});
  auto status = agent.waitForExit(20s);
  ASSERT_TRUE(status) << agent.stderrText();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(agent.stderrText().find(
                "Failed to initialize config: invalid settings: scan interval must be at least 60 seconds"),
            std::string::npos)
      << agent.stderrText();
  EXPECT_EQ(agent.stderrText().find("Web interface"), std::string::npos);
}

}  // namespace
}  // namespace talvane::testing
