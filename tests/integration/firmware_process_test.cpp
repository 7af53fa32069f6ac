// The agent binary fetching firmware files into its cache: the catalog of its build from the
// monitoring service, local downloads through the service's download proxy or straight from the
// file's host (a loopback stand-in for GitHub), progress on the push channel, the cache listing,
// and the failures that must leave nothing behind.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/build_settings.h"
#include "fakes/demo_firmware.h"
#include "fakes/firmware_source.h"
#include "fakes/mock_cloud.h"
#include "fakes/mock_firmware_api.h"
#include "fakes/mock_monitoring_api.h"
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

  // Nothing but the three complete files is left in the folder, under any name.
  EXPECT_THAT(cacheFolder(), ::testing::UnorderedElementsAre(slowName, sharedName, directName));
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
  call("GET", "/api/v1/health", &status);
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace talvane::testing
