// The agent binary's telemetry: with its key set and a farm of managed and view-only simulated
// miners (127.62.10.x), every cycle uploads two batches to the mock monitoring API, the managed
// one first, each miner's documents embedded as JSON and no farm id; one miner's broken
// documents stay that miner's problem, and a managed miner that refuses the key leaves the
// managed list.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/miner_farm.h"
#include "fakes/mock_cloud.h"
#include "fakes/mock_monitoring_api.h"
#include "fakes/mock_telemetry_api.h"
#include "streaming.pb.h"
#include "support/agent_process.h"
#include "support/http_get.h"

namespace talvane::testing {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::FaultSpec;
using ojson = nlohmann::ordered_json;

constexpr auto kAgentKey = "telemetry-process-key";
constexpr auto kCloudHost = "127.62.255.1";

std::map<std::string, ojson> recordsByMac(const ojson& upload) {
  std::map<std::string, ojson> out;
  for (const auto& record : upload.at("data"))
    out.emplace(record.at("info").at("system").at("network_status").at("mac"), record);
  return out;
}

// The miner's row of the REST listing, or an empty object.
nlohmann::json minerRow(int port, const std::string& mac) {
  const auto listing =
      nlohmann::json::parse(httpRequest("127.0.0.1", port, "GET", "/api/v1/miners").body, nullptr, false);
  if (!listing.is_object() || !listing["miners"].is_array()) return nlohmann::json::object();
  for (const auto& row : listing["miners"]) {
    if (row.value("mac", "") == mac) return row;
  }
  return nlohmann::json::object();
}

std::string asicStatus(int port, const std::string& mac) { return minerRow(port, mac).value("asic_status", ""); }

TEST(TelemetryProcess, ACycleUploadsManagedThenViewOnlyAndKeepsOneMinersFaultsToItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80 and the monitoring API on 443";
  fakes::MinerFarm farm;
  const fakes::ApiKey agentKey{kAgentKey, "added_by_tarko_monitoring_tool"};
  const auto good = farm.add({.ip = "127.62.10.1", .apiKeys = {agentKey}});
  const auto noMetrics = farm.add({.ip = "127.62.10.2", .apiKeys = {agentKey}});
  const auto badSummary = farm.add({.ip = "127.62.10.3", .apiKeys = {agentKey}});
  const auto refusesKey = farm.add({.ip = "127.62.10.4"});
  const auto viewOnly = farm.add({.ip = "127.62.10.5", .buildName = "stock"});
  farm.setFault(noMetrics.ip, FaultSpec{.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = "/api/v1/metrics"});
  farm.setFault(badSummary.ip, FaultSpec{.mode = Fault::InvalidJson, .pathPrefix = "/api/v1/summary"});

  fakes::MockMonitoringApi api({.host = kCloudHost});
  fakes::MockTelemetryApi telemetry(api);
  fakes::MockCloud cloud(fakes::MockCloudOptions{.listen = std::string(kCloudHost) + ":0"});
  proto::GetFarmASICsResponse farmList;
  farmList.set_success(true);
  for (const auto* m : {&good, &noMetrics, &badSummary, &refusesKey}) farmList.add_macs(m->mac);
  cloud.setFarmASICs(farmList);

  TempDir dir;
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.62.10.0/29"},
                              {"SCAN_INTERVAL", "3600"},
                              {"API_KEY", kAgentKey},
                              {"SSL_CERT_FILE", api.certFile().string()},
                              {"AGENT_TEST_TELEMETRY_INTERVAL_MS", "1500"}}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  ASSERT_TRUE(waitForStartupLink(*port)) << agent.stderrText();
  const auto set = httpRequest("127.0.0.1", *port, "POST", "/api/v1/settings", {{"Content-Type", "application/json"}},
                               nlohmann::json{{"grpc_server", cloud.address()}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  // A scan finds the miners and takes the farm's members as the managed list.
  ASSERT_TRUE(cloud.waitFor([&] { return !cloud.openStreams(fakes::CloudStreamKind::Control).empty(); }, 30s))
      << agent.stderrText();
  ASSERT_EQ(startScan(*port).status, 202);
  ASSERT_TRUE(testsupport::eventually([&] { return asicStatus(*port, good.mac) == "managed"; })) << agent.stderrText();

  // The first cycle after that: the miner that refuses the key leaves the managed list.
  ASSERT_TRUE(agent.waitForLine("API key invalid for miner " + refusesKey.mac + " (" + refusesKey.ip +
                                "), removing from monitoring"))
      << agent.stderrText();
  EXPECT_TRUE(testsupport::eventually([&] { return asicStatus(*port, refusesKey.mac) != "managed"; }));
  EXPECT_TRUE(agent.waitForLine("Could not collect data from " + badSummary.mac + " (" + badSummary.ip +
                                "): failed to get summary data: endpoint returned invalid JSON"));

  // A later cycle's two uploads, managed first, neither naming a farm. A cycle may be half sent
  // when counting starts, so three more uploads hold one whole cycle.
  const std::size_t seen = telemetry.uploads().size();
  ASSERT_TRUE(telemetry.waitForUploads(seen + 3)) << agent.stderrText();
  const auto uploads = telemetry.uploads();
  std::optional<std::size_t> managedAt;
  for (std::size_t i = seen; i + 1 < uploads.size() && !managedAt; ++i) {
    if (uploads[i].summary.miners == 2 && uploads[i + 1].summary.miners == 1) managedAt = i;
  }
  ASSERT_TRUE(managedAt) << agent.stderrText();
  const auto& managedUpload = uploads[*managedAt];
  const auto& viewOnlyUpload = uploads[*managedAt + 1];
  for (const auto* upload : {&managedUpload, &viewOnlyUpload}) {
    EXPECT_EQ(upload->status, 200);
    EXPECT_EQ(upload->contentType, "application/json");
    EXPECT_FALSE(upload->summary.farmHashID.has_value());
  }
  const auto managed = recordsByMac(ojson::parse(managedUpload.body));
  ASSERT_EQ(managed.size(), 2u);
  ASSERT_TRUE(managed.contains(good.mac));
  ASSERT_TRUE(managed.contains(noMetrics.mac));
  EXPECT_EQ(managed.at(noMetrics.mac).at("metrics"), ojson::object());
  const auto& record = managed.at(good.mac);
  for (const char* key : {"info", "summary", "chains_factory_info", "metrics", "perf_summary"}) {
    EXPECT_TRUE(record.at(key).is_object()) << key << " is embedded as a JSON object";
  }
  EXPECT_EQ(record.at("metrics").at("metrics").size(), 1440u);
  const auto view = recordsByMac(ojson::parse(viewOnlyUpload.body));
  ASSERT_EQ(view.size(), 1u);
  EXPECT_TRUE(view.contains(viewOnly.mac));
  EXPECT_TRUE(agent.waitForLine("Managed telemetry sent: 2 miner(s) in "));
  EXPECT_TRUE(agent.waitForLine("View-only telemetry sent: 1 miner(s) in "));
  EXPECT_EQ(agent.stderrText().find(kAgentKey), std::string::npos) << "the key never reaches the log";

  // The miner table says which miners report and why the others do not.
  nlohmann::json row;
  EXPECT_TRUE(testsupport::eventually([&] {
    row = minerRow(*port, good.mac);
    return row.contains("telemetry_delivered_at") && !row.contains("telemetry_error");
  })) << row.dump();
  const std::string at = row.value("telemetry_delivered_at", "");
  EXPECT_TRUE(at.size() == 20 && at[10] == 'T' && at.back() == 'Z') << at << " is not RFC 3339 in UTC";
  EXPECT_TRUE(testsupport::eventually([&] {
    row = minerRow(*port, badSummary.mac);
    return row.value("telemetry_error", "").starts_with("failed to get summary data: endpoint returned invalid JSON") &&
           !row.contains("telemetry_delivered_at");
  })) << row.dump();

  agent.signal(SIGINT);
  EXPECT_EQ(agent.waitForExit(40s), 0) << agent.stderrText();
  EXPECT_NE(agent.stderrText().find("Telemetry stopped"), std::string::npos);
}

}  // namespace
}  // namespace talvane::testing
