// The agent binary fetching firmware files into its cache: the catalog of its build from the
// monitoring service, local downloads through the service's download proxy or straight from the
// file's host (a loopback stand-in for GitHub), progress on the push channel, the cache listing,
// the failures that must leave nothing behind, slow downloads that must not hold up the rest of
// the agent, and installs whose file shares its name with another's or sits behind a redirect.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/build_settings.h"
#include "fakes/demo_firmware.h"
#include "fakes/firmware_source.h"
#include "fakes/miner_farm.h"
#include "fakes/mock_cloud.h"
#include "fakes/mock_firmware_api.h"
#include "fakes/mock_monitoring_api.h"
#include "net/http_client.h"
#include "support/agent_process.h"
#include "support/http_get.h"
#include "support/push_log.h"

namespace talvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kCloudHost = "127.65.0.10";
constexpr std::int64_t kMiB = 1024 * 1024;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FirmwareProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the mock monitoring service listens on port 443";
    gitHub = fakes::loopbackGitHubHost();
    if (!gitHub) GTEST_SKIP() << "this build names the real GitHub hosts (configure from a development preset)";
    source.emplace(fakes::FirmwareSourceOptions{.address = *gitHub});
    api.emplace(fakes::MockMonitoringApiOptions{.host = kCloudHost});
    firmware.emplace(*api);
    cloud.emplace(fakes::MockCloudOptions{.listen = std::string(kCloudHost) + ":0"});
  }

  // Lists a file of the stand-in in the catalog under version 1.2.6 / asic / aml / nand.
  std::string list(const std::string& asic, const std::string& path, std::int64_t size) {
    firmware->addFirmware({.version = "1.2.6", .asic = asic, .board = "aml", .memory = "nand",
                           .url = source->url(path), .size = size});
    return path.substr(path.rfind('/') + 1);
  }

  // Starts the agent with its cache in ./firmware, or in cacheDir when one is given.
  void startAgent(std::optional<fs::path> cacheDir = std::nullopt) {
    std::map<std::string, std::string> env{{"SCAN_NETWORKS", "127.65.9.0/30"},
                                           {"SCAN_INTERVAL", "3600"},
                                           {"SSL_CERT_FILE", api->certFile().string()}};
    if (cacheDir) env["FIRMWARE_CACHE_DIR"] = cacheDir->string();
    agent.emplace(AgentProcess::Options{.workDir = dir.path(), .env = std::move(env)});
    port = agent->waitForWebPort().value_or(0);
    ASSERT_NE(port, 0) << agent->stderrText();
    if (!cacheDir) {
      ASSERT_TRUE(agent->waitForLine("Firmware cache ready: " + (dir.path() / "firmware").string()))
          << agent->stderrText();
    }
    ASSERT_TRUE(waitForStartupLink(port)) << agent->stderrText();
    const auto set = httpRequest("127.0.0.1", port, "POST", "/api/v1/settings", {{"Content-Type", "application/json"}},
                                 nlohmann::json{{"grpc_server", cloud->address()}}.dump());
    ASSERT_EQ(set.status, 200) << set.body;
  }

  nlohmann::json call(const std::string& method, const std::string& target, int* status = nullptr,
                      const std::string& body = "") {
    const auto res = httpRequest("127.0.0.1", port, method, target, {{"Content-Type", "application/json"}}, body);
    if (status != nullptr) *status = res.status;
    return nlohmann::json::parse(res.body, nullptr, false);
  }

  nlohmann::json startDownload(const std::string& asic, int* status) {
    return call("POST", "/api/v1/firmware/download-local", status,
                nlohmann::json{{"version", "1.2.6"}, {"asic", asic}, {"board", "aml"}, {"memory", "nand"}}.dump());
  }

  // Polls the task until it leaves "downloading".
  nlohmann::json finished(const std::string& taskId) {
    nlohmann::json task;
    EXPECT_TRUE(testsupport::eventually([&] {
      task = call("GET", "/api/v1/firmware/download-local/" + taskId);
      return task.is_object() && task.value("status", "") != "downloading";
    })) << task.dump();
    return task;
  }

  // Names in the cache folder, hidden ones included.
  std::vector<std::string> cacheFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() / "firmware")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::optional<std::string> gitHub;
  std::optional<fakes::FirmwareSource> source;
  std::optional<fakes::MockMonitoringApi> api;
  std::optional<fakes::MockFirmwareApi> firmware;
  std::optional<fakes::MockCloud> cloud;
  TempDir dir;
  std::optional<AgentProcess> agent;
  int port = 0;
};

TEST_F(FirmwareProcess, CatalogOfTheBuildPassesThroughAndServiceErrorsKeepTheirStatus) {
  list("s19-126", "/acme/fw/releases/download/v1.2.6/fw-s19-update.tar.gz", 1000);
  firmware->setLastVersion("1.2.6");
  ASSERT_NO_FATAL_FAILURE(startAgent());

  int status = 0;
  auto catalog = call("GET", "/api/v1/firmwares", &status);
  ASSERT_EQ(status, 200) << catalog.dump();
  auto expected = nlohmann::json::parse(firmware->catalogJson());
  // Keys outside the catalog's own are not passed on.
  expected["firmwares"][0]["versions"][0]["asics"][0]["boards"][0]["memories"][0]["files"][0].erase("internal_id");
  EXPECT_EQ(catalog, expected);
  const auto asked = api->requests();
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& r) {
    return r.path() == "/api/v1/partner/firmwares" && r.query("build_name") == std::string(build::kBuildName);
  }));

  firmware->setCatalogAnswer(std::pair<int, std::string>{503, "catalog is being rebuilt"});
  auto unavailable = call("GET", "/api/v1/firmwares", &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(unavailable, nlohmann::json({{"code", 6}, {"error_code", "external_api_error"}, {"message", "catalog is being rebuilt"}}));
}

TEST_F(FirmwareProcess, LocalDownloadsFillTheCacheOnceAndFailuresLeaveNothing) {
  // A 4 MiB file trickling at 2 MiB/s: two ranges through the proxy, progress along the way.
  const std::string slowPath = "/acme/fw/releases/download/v1.2.6/fw-s19-update.tar.gz";
  const std::string slow = randomBytes(4 * kMiB, 1);
  source->addFile(slowPath, slow);
  source->setFaults(slowPath, {.bytesPerSecond = 2 * kMiB});
  const std::string slowName = list("s19-126", slowPath, static_cast<std::int64_t>(slow.size()));
  // Asked for twice at once: it trickles for a few seconds, so the second request finds the
  // first one's download still running.
  const std::string sharedPath = "/acme/fw/releases/download/v1.2.6/fw-s21-update.tar.gz";
  const std::string shared = randomBytes(3 * kMiB, 2);
  source->addFile(sharedPath, shared);
  // Its bytes are held back until a second download of it has been asked for.
  const auto releaseShared = fakes::makeHold();
  source->setFaults(sharedPath, {.holdUntil = releaseShared});
  const std::string sharedName = list("s21", sharedPath, static_cast<std::int64_t>(shared.size()));
  // Fetched while the proxy answers 502.
  const std::string directPath = "/acme/fw/releases/download/v1.2.6/fw-s9-update.tar.gz";
  const std::string direct = randomBytes(3 * kMiB + 17, 3);
  source->addFile(directPath, direct);
  const std::string directName = list("s9", directPath, static_cast<std::int64_t>(direct.size()));
  // Gone from its host as well.
  list("t9", "/acme/fw/releases/download/v1.2.6/fw-t9-update.tar.gz", 1000);
  // Chunk sets whose second part is corrupt or one byte short.
  source->addChunkSet("/acme/fw/releases/download/v1.2.6/fw-l7.bin", randomBytes(3 * kMiB, 4), kMiB,
                      {.wrongShaPart = 1});
  list("l7", "/acme/fw/releases/download/v1.2.6/fw-l7.bin.parts", 3 * kMiB);
  source->addChunkSet("/acme/fw/releases/download/v1.2.6/fw-l9.bin", randomBytes(3 * kMiB, 5), kMiB, {.shortPart = 1});
  list("l9", "/acme/fw/releases/download/v1.2.6/fw-l9.bin.parts", 3 * kMiB);

  ASSERT_NO_FATAL_FAILURE(startAgent());
  PushLog pushes(port);

  // ---- through the proxy, with progress on the push channel
  int status = 0;
  const auto started = startDownload("S19-126", &status);
  ASSERT_EQ(status, 200) << started.dump();
  EXPECT_EQ(started["status"], "downloading");
  EXPECT_EQ(started["progress"], 0);
  const std::string taskId = started["task_id"];
  EXPECT_EQ(taskId.size(), 36u);
  auto task = finished(taskId);
  ASSERT_EQ(task["status"], "completed") << task.dump() << agent->stderrText();
  EXPECT_EQ(task["progress"], 100);
  EXPECT_EQ(task["source_stats"], nlohmann::json({{"proxy", slow.size()}}));
  EXPECT_EQ(task["total_bytes"], slow.size());
  const fs::path slowFile = dir.path() / "firmware" / slowName;
  EXPECT_EQ(task["file_path"], slowFile.string());
  EXPECT_TRUE(readFile(slowFile) == slow) << "the cached file differs from the source's";

  ASSERT_TRUE(testsupport::eventually([&] { return !pushes.of("firmware_download_complete", taskId).empty(); }));
  const auto complete = pushes.of("firmware_download_complete", taskId).front();
  EXPECT_EQ(complete["size"], slow.size());
  EXPECT_EQ(complete["source_stats"], nlohmann::json({{"proxy", slow.size()}}));
  // Each progress message covers at least half a second of the agent's own time: its speed over
  // the bytes since the one before gives the span it measured.
  const auto progress = pushes.of("firmware_download_progress", taskId);
  ASSERT_FALSE(progress.empty()) << "a two-second download pushes its progress";
  std::int64_t before = 0;
  for (const auto& p : progress) {
    const std::int64_t done = p["downloaded_bytes"];
    const double speed = p["speed_mbps"];
    ASSERT_GT(speed, 0.0) << p.dump();
    EXPECT_GE((done - before) * 8.0 / 1048576.0 / speed, 0.5 - 1e-6) << p.dump();
    EXPECT_EQ(p["total_bytes"], slow.size());
    before = done;
  }

  auto cached = call("GET", "/api/v1/firmware/cached");
  ASSERT_EQ(cached.size(), 1u) << cached.dump();
  EXPECT_EQ(cached[0]["filename"], slowName);
  EXPECT_EQ(cached[0]["size"], slow.size());
  const auto again = startDownload("s19-126", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(again, nlohmann::json({{"status", "already_cached"}, {"filename", slowName}, {"file_path", slowFile.string()}}));

  // ---- two downloads of one file started together: fetched from its host once
  source->clearRequests();
  const std::string first = startDownload("s21", &status)["task_id"];
  ASSERT_EQ(status, 200);
  const auto secondStarted = startDownload("s21", &status);
  ASSERT_EQ(status, 200);
  releaseShared->store(true);
  ASSERT_EQ(secondStarted["status"], "downloading") << secondStarted.dump();
  const std::string second = secondStarted["task_id"];
  ASSERT_NE(first, second);
  EXPECT_EQ(finished(first)["status"], "completed");
  EXPECT_EQ(finished(second)["status"], "completed");
  EXPECT_EQ(source->count("HEAD", sharedPath), 1);
  EXPECT_EQ(source->count("GET", sharedPath), 2);  // its two ranges, once
  EXPECT_TRUE(readFile(dir.path() / "firmware" / sharedName) == shared);

  // ---- the proxy fails: the direct URL serves, and its bytes count as direct
  firmware->failProxy(502, "bad gateway");
  const std::string directTask = startDownload("s9", &status)["task_id"];
  task = finished(directTask);
  ASSERT_EQ(task["status"], "completed") << task.dump();
  EXPECT_EQ(task["source_stats"], nlohmann::json({{"direct", direct.size()}}));
  EXPECT_TRUE(readFile(dir.path() / "firmware" / directName) == direct);
  EXPECT_TRUE(agent->waitForCount(
      "proxy failed for " + directName + " (HTTP 502: bad gateway), falling back to direct GitHub", 1))
      << agent->stderrText();

  // ---- both fail: the error names both
  const std::string goneTask = startDownload("t9", &status)["task_id"];
  task = finished(goneTask);
  ASSERT_EQ(task["status"], "error");
  EXPECT_THAT(task["error"].get<std::string>(), HasSubstr("proxy=HTTP 502: bad gateway; direct="));
  ASSERT_TRUE(testsupport::eventually([&] { return !pushes.of("firmware_download_error", goneTask).empty(); }));
  EXPECT_EQ(pushes.of("firmware_download_error", goneTask).front()["error"], task["error"]);
  firmware->failProxy(0);

  // ---- corrupt chunk sets fail
  for (const char* asic : {"l7", "l9"}) {
    const std::string id = startDownload(asic, &status)["task_id"];
    task = finished(id);
    EXPECT_EQ(task["status"], "error") << asic << ": " << task.dump();
  }

  // Nothing but the three complete files and the cache's index is left in the folder.
  EXPECT_THAT(cacheFolder(), ::testing::UnorderedElementsAre(".index.json", slowName, sharedName, directName));
  cached = call("GET", "/api/v1/firmware/cached");
  EXPECT_EQ(cached.size(), 3u) << cached.dump();
}

TEST_F(FirmwareProcess, ACacheFolderThatCannotBeMadeIsReportedAndTheAgentRunsOn) {
  const fs::path taken = dir.path() / "taken";
  std::ofstream(taken) << "a file where the cache folder should be";
  ASSERT_NO_FATAL_FAILURE(startAgent(taken));
  EXPECT_TRUE(agent->waitForLine("⚠️ Failed to init firmware cache: create firmware cache directory " + taken.string() + ": "))
      << agent->stderrText();
  int status = 0;
  const auto cached = call("GET", "/api/v1/firmware/cached", &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(cached["error_code"], "internal_error");
  // The link to the service comes up in the background: health reads connecting until then.
  EXPECT_TRUE(testsupport::eventually([&] {
    call("GET", "/api/v1/health", &status);
    return status == 200;
  })) << status << agent->stderrText();
}

// Downloads have a lane of their own: eight of them held by their host leave the agent's shared
// threads free for the health check, a settings change and the metrics page.
TEST_F(FirmwareProcess, EightSlowLocalDownloadsLeaveTheAgentAnswering) {
  // A host that is not GitHub's: the downloads go to it directly.
  fakes::FirmwareSource slowHost({.address = "127.65.0.21"});
  const auto release = fakes::makeHold();
  constexpr int kDownloads = 8;
  constexpr std::int64_t kSize = 64 * 1024;
  std::vector<std::string> contents;
  std::vector<std::string> paths;
  for (int i = 0; i < kDownloads; ++i) {
    paths.push_back(fmt::format("/files/fw-slow{}-update.tar.gz", i));
    contents.push_back(randomBytes(kSize, 40 + i));
    slowHost.addFile(paths.back(), contents.back(), {.faults = {.holdUntil = release}});
    firmware->addFirmware({.version = "1.2.6", .asic = fmt::format("slow{}", i), .board = "aml", .memory = "nand",
                           .url = slowHost.url(paths.back()), .size = kSize});
  }
  ASSERT_NO_FATAL_FAILURE(startAgent());

  std::vector<std::string> ids;
  for (int i = 0; i < kDownloads; ++i) {
    int status = 0;
    const auto started = startDownload(fmt::format("slow{}", i), &status);
    ASSERT_EQ(status, 200) << started.dump();
    ids.push_back(started["task_id"]);
  }
  // Some are under way, held by the host; every task reads "downloading".
  ASSERT_TRUE(testsupport::eventually([&] {
    int held = 0;
    for (const auto& path : paths) held += slowHost.count("GET", path);
    return held >= 4;
  }));
  for (const auto& id : ids) EXPECT_EQ(call("GET", "/api/v1/firmware/download-local/" + id)["status"], "downloading");

  net::HttpClient client(1);
  const auto ask = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    net::HttpRequest request;
    request.method = method;
    request.url = fmt::format("http://127.0.0.1:{}{}", port, target);
    request.body = body;
    if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
    request.profile.total = std::chrono::seconds(5);  // the client's own limit, not a measurement
    return client.send(std::move(request));
  };
  const auto health = ask("GET", "/api/v1/health");
  ASSERT_TRUE(health) << "health: " << health.error().message;
  EXPECT_NE(health->status, 0);
  const auto settings = ask("POST", "/api/v1/settings", nlohmann::json{{"grpc_server", cloud->address()}}.dump());
  ASSERT_TRUE(settings) << "settings: " << settings.error().message;
  EXPECT_EQ(settings->status, 200) << settings->body;
  const auto metrics = ask("GET", "/metrics");
  ASSERT_TRUE(metrics) << "metrics: " << metrics.error().message;
  EXPECT_EQ(metrics->status, 200);

  release->store(true);
  for (int i = 0; i < kDownloads; ++i) {
    const auto task = finished(ids[i]);
    EXPECT_EQ(task["status"], "completed") << task.dump();
    EXPECT_TRUE(readFile(dir.path() / "firmware" / fmt::format("fw-slow{}-update.tar.gz", i)) == contents[i]) << i;
  }
}

// Installs from URLs through the agent's REST API onto simulated miners (127.65.41.x).
constexpr auto kAgentKey = "firmware-process-key-65";

bool listed(int port, const std::string& mac) {
  const auto listing = nlohmann::json::parse(httpRequest("127.0.0.1", port, "GET", "/api/v1/miners").body, nullptr, false);
  if (!listing.is_object() || !listing["miners"].is_array()) return false;
  return std::any_of(listing["miners"].begin(), listing["miners"].end(),
                     [&](const auto& row) { return row.value("mac", "") == mac; });
}

// Two hosts serve different files under one name: each install gets its own URL's file, not the
// one the cache kept from the other. A URL answered with a redirect installs the file it points to.
TEST(FirmwareInstallProcess, EachURLInstallsItsOwnFileWhateverItsNameAndWhereverItRedirects) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80";
  const std::string fromA = randomBytes(96 * 1024, 21);
  const std::string fromB = randomBytes(80 * 1024, 22);
  const std::string stored = randomBytes(70 * 1024, 23);
  fakes::FirmwareSource hostA({.address = "127.65.41.250"});
  fakes::FirmwareSource hostB({.address = "127.65.41.251"});
  hostA.addFile("/v1/fw.tar.gz", fromA);
  hostB.addFile("/v2/fw.tar.gz", fromB);
  hostB.addFile("/storage/blob-7f3a", stored);
  hostA.addRedirect("/releases/latest/fw-9.tar.gz", hostB.url("/storage/blob-7f3a"));

  fakes::MinerFarm farm;
  const fakes::MinerSpec base{.apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}};
  std::vector<fakes::MinerHandle> miners;
  for (const char* ip : {"127.65.41.1", "127.65.41.2", "127.65.41.3"}) {
    fakes::MinerSpec spec = base;
    spec.ip = ip;
    miners.push_back(farm.add(spec));
  }
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.65.41.0/29"},
                              {"SCAN_INTERVAL", "3600"},
                              {"API_KEY", kAgentKey},
                              {"AGENT_TEST_FLASH_POLL_MS", "100"}}});
  const int port = agent.waitForWebPort().value_or(0);
  ASSERT_NE(port, 0) << agent.stderrText();
  ASSERT_TRUE(testsupport::eventually([&] {
    return std::all_of(miners.begin(), miners.end(), [&](const auto& m) { return listed(port, m.mac); });
  })) << agent.stderrText();
  PushLog pushes(port);

  const auto install = [&](const fakes::MinerHandle& miner, const std::string& url) {
    const auto accepted = httpRequest("127.0.0.1", port, "POST", "/api/v1/miners/firmware/install",
                                      {{"Content-Type", "application/json"}},
                                      nlohmann::json{{"asic_macs", {miner.mac}}, {"firmware_url", url}}.dump());
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    const std::string taskId = nlohmann::json::parse(accepted.body, nullptr, false).value("task_id", "");
    EXPECT_TRUE(testsupport::eventually([&] { return !pushes.of("firmware_flash_task_done", taskId).empty(); }))
        << agent.stderrText();
    const auto done = pushes.of("firmware_flash_task_done", taskId);
    return done.empty() ? std::string() : done.front().value("status", "");
  };
  EXPECT_EQ(install(miners[0], hostA.url("/v1/fw.tar.gz")), "completed");
  EXPECT_EQ(install(miners[1], hostB.url("/v2/fw.tar.gz")), "completed");
  EXPECT_EQ(install(miners[2], hostA.url("/releases/latest/fw-9.tar.gz")), "completed");

  const std::string expected[] = {fromA, fromB, stored};
  for (std::size_t i = 0; i < miners.size(); ++i) {
    const auto uploads = farm.stats(miners[i].ip).uploads;
    ASSERT_EQ(uploads.size(), 1u) << miners[i].ip;
    EXPECT_EQ(uploads[0].fileSha256, fakes::sha256Hex(expected[i])) << miners[i].ip;
  }
  EXPECT_GE(hostB.count("GET", "/v2/fw.tar.gz"), 1) << "the second file was taken from the first one's cache entry";
  EXPECT_TRUE(readFile(dir.path() / "firmware" / "fw.tar.gz") == fromB);
  EXPECT_TRUE(readFile(dir.path() / "firmware" / "fw-9.tar.gz") == stored);
  // The private links that held each file during its upload are gone with the uploads.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path() / "firmware")) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(".index.json", "fw.tar.gz", "fw-9.tar.gz"));
}

}  // namespace
}  // namespace talvane::testing
