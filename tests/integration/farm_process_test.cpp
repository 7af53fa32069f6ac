// The agent binary's farm membership against simulated miners (127.61.40.x) and the mock
// monitoring service (127.61.255.x): installing the key on selected miners for a farm, taking
// miners out of management and the farm, deleting the key, and the periodic report of the
// managed miners to the farm when the environment names one.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/miner_farm.h"
#include "fakes/mock_cloud.h"
#include "fakes/mock_farm_api.h"
#include "fakes/mock_monitoring_api.h"
#include "fakes/mock_telemetry_api.h"
#include "support/agent_process.h"
#include "support/http_get.h"

namespace talvane::testing {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr auto kAgentKey = "farm-process-key";
constexpr auto kFarm = "farm-process";

bool listed(int port, const std::string& mac, const std::string& status = "") {
  const auto listing = nlohmann::json::parse(httpRequest("127.0.0.1", port, "GET", "/api/v1/miners").body, nullptr, false);
  if (!listing.is_object() || !listing["miners"].is_array()) return false;
  for (const auto& row : listing["miners"]) {
    if (row.value("mac", "") == mac) return status.empty() || row.value("asic_status", "") == status;
  }
  return false;
}

SimpleResponse postJson(int port, const std::string& path, const std::string& body) {
  return httpRequest("127.0.0.1", port, "POST", path, {{"Content-Type", "application/json"}}, body);
}

// The service and the agent linked to it, with the miners found by a first scan.
struct LinkedAgent {
  explicit LinkedAgent(const std::string& cloudHost, std::map<std::string, std::string> env)
      : api({.host = cloudHost}),
        telemetry(api),
        farms(api, {kFarm}),
        cloud(fakes::MockCloudOptions{.listen = cloudHost + ":0"}),
        agent({.workDir = dir.path(), .env = withCertificate(std::move(env))}) {}

  std::map<std::string, std::string> withCertificate(std::map<std::string, std::string> env) {
    env["SSL_CERT_FILE"] = api.certFile().string();
    env["API_KEY"] = kAgentKey;
    env["SCAN_INTERVAL"] = "3600";
    return env;
  }

  // Points the agent at the service and scans once; the port, or nullopt with the reason logged.
  std::optional<int> link(const std::vector<std::string>& macs) {
    const auto port = agent.waitForWebPort();
    if (!port || !waitForStartupLink(*port)) return std::nullopt;
    const auto set = postJson(*port, "/api/v1/settings", nlohmann::json{{"grpc_server", cloud.address()}}.dump());
    if (set.status != 200) return std::nullopt;
    if (!cloud.waitFor([&] { return !cloud.openStreams(fakes::CloudStreamKind::Control).empty(); }, 30s)) return std::nullopt;
    // Every scan, the first one included, ends before the test goes on: a scan that ended later
    // would set the managed list from the service's farm again.
    const auto started = [&] {
      return agent.countLines("Manual scan started") + agent.countLines("Periodic scan started") +
             agent.countLines("Scan already in progress, skipping");
    };
    const auto ended = [&] {
      return agent.countLines("Scan finished") + agent.countLines("Scan cancelled") + agent.countLines("Scan failed") +
             agent.countLines("Scan already in progress, skipping");
    };
    const std::size_t before = started();
    const auto scan = httpRequest("127.0.0.1", *port, "POST", "/api/v1/scan");
    if (scan.status != 202 && scan.status != 200) return std::nullopt;
    if (scan.status == 202 && !testsupport::eventually([&] { return started() > before; })) return std::nullopt;
    if (!testsupport::eventually([&] { return ended() == started(); })) return std::nullopt;
    for (const auto& mac : macs)
      if (!testsupport::eventually([&] { return listed(*port, mac); })) return std::nullopt;
    return port;
  }

  TempDir dir;
  fakes::MockMonitoringApi api;
  fakes::MockTelemetryApi telemetry;
  fakes::MockFarmApi farms;
  fakes::MockCloud cloud;
  AgentProcess agent;
};

TEST(FarmProcess, SetKeyRemoveAndDeleteKeyAnswerPerMiner) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80 and the monitoring API on 443";
  fakes::MinerFarm farm;
  const auto good = farm.add({.ip = "127.61.40.1"});
  const auto locked = farm.add({.ip = "127.61.40.2", .locked = true});
  const auto keyGone = farm.add({.ip = "127.61.40.3", .deleteMissingStatus = 422,
                                 .deleteMissingError = "API key does not exist"});
  const std::string unknown = "02:61:00:00:40:99";

  LinkedAgent linked("127.61.255.1", {{"SCAN_NETWORKS", "127.61.40.0/29"}});
  auto& agent = linked.agent;
  const auto port = linked.link({good.mac, locked.mac, keyGone.mac});
  ASSERT_TRUE(port) << agent.stderrText();

  // Set the key on three miners for a farm: one unknown, one refusing the unlock, one good.
  const std::size_t uploadsBefore = linked.telemetry.uploads().size();
  const auto set = postJson(*port, "/api/v1/miners/apikey/set",
                            ojson{{"asic_macs", {unknown, locked.mac, good.mac}}, {"api_key", kAgentKey},
                                  {"farm_hash_id", kFarm}}.dump());
  // Taken at once: the upload must have come in before the answer.
  const auto uploadsAtAnswer = linked.telemetry.uploads();
  ASSERT_EQ(set.status, 200) << set.body;
  const auto setBody = ojson::parse(set.body);
  EXPECT_EQ(setBody["status"], "partial");
  EXPECT_EQ(setBody["message"], "Set API keys on 1 out of 3 ASICs");
  EXPECT_EQ(setBody["message_code"], "api_key_set");
  EXPECT_EQ(setBody["message_params"], ojson::parse(R"({"success_count":1,"total_count":3})"));
  EXPECT_EQ(setBody["results"], (ojson{{unknown, "error:asic_not_found"}, {locked.mac, "error:auth_failed"}, {good.mac, "success"}}));
  ASSERT_GT(uploadsAtAnswer.size(), uploadsBefore);
  const bool farmUpload = std::any_of(uploadsAtAnswer.begin() + static_cast<std::ptrdiff_t>(uploadsBefore),
                                      uploadsAtAnswer.end(), [&](const auto& upload) {
                                        return upload.summary.farmHashID == std::string("\"") + kFarm + "\"" &&
                                               upload.body.find(good.mac) != std::string::npos;
                                      });
  EXPECT_TRUE(farmUpload);
  // The good miner is managed now, and the Control stream registers it.
  EXPECT_TRUE(listed(*port, good.mac, "managed"));
  EXPECT_TRUE(linked.cloud.waitFor([&] {
    const auto registrations = linked.cloud.registrations();
    return std::any_of(registrations.begin(), registrations.end(), [&](const auto& r) {
      return r.kind == fakes::CloudStreamKind::Control && std::find(r.macs.begin(), r.macs.end(), good.mac) != r.macs.end();
    });
  })) << agent.stderrText();
  EXPECT_TRUE(agent.waitForLine("Miner " + good.mac + " added to monitoring"));

  // A removal the farm does not take changes nothing and says so: without a farm id, and when
  // the service refuses it, the miner stays managed.
  const auto noFarm = postJson(*port, "/api/v1/miners/remove", ojson{{"macs", {good.mac}}}.dump());
  ASSERT_EQ(noFarm.status, 200) << noFarm.body;
  const auto noFarmBody = ojson::parse(noFarm.body);
  EXPECT_EQ(noFarmBody["success"], false);
  EXPECT_EQ(noFarmBody["count"], 0);
  EXPECT_EQ(noFarmBody["results"], (ojson{{good.mac, "error:farm_not_changed"}}));
  EXPECT_EQ(noFarmBody["message"],
            "Removed 0 out of 1 ASICs: the farm was not changed and the miners stay managed (no farm id in the request "
            "and FARM_HASH_ID is not set)");
  proto::RemoveASICsFromFarmResponse refusal;
  refusal.set_success(false);
  refusal.set_message("farm is read-only");
  linked.cloud.setRemoveReply(refusal);
  const auto refused = postJson(*port, "/api/v1/miners/remove", ojson{{"macs", {good.mac}}, {"farm_hash_id", kFarm}}.dump());
  ASSERT_EQ(refused.status, 200) << refused.body;
  const auto refusedBody = ojson::parse(refused.body);
  EXPECT_EQ(refusedBody["success"], false);
  EXPECT_EQ(refusedBody["results"], (ojson{{good.mac, "error:farm_not_changed"}}));
  EXPECT_NE(refusedBody["message"].get<std::string>().find("refused the removal: farm is read-only"), std::string::npos)
      << refused.body;
  EXPECT_TRUE(listed(*port, good.mac, "managed"));
  proto::RemoveASICsFromFarmResponse accepted;
  accepted.set_success(true);
  accepted.set_removed_count(1);
  linked.cloud.setRemoveReply(accepted);

  // Remove a known and an unknown miner from management and from the farm; the request may
  // write a MAC in lower case with "_" separators.
  std::string spelledGood = good.mac;
  for (auto& ch : spelledGood) ch = ch == ':' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto removed = postJson(*port, "/api/v1/miners/remove",
                                ojson{{"macs", {spelledGood, unknown}}, {"farm_hash_id", kFarm}}.dump());
  ASSERT_EQ(removed.status, 200) << removed.body;
  const auto removedBody = ojson::parse(removed.body);
  EXPECT_EQ(removedBody["success"], false);
  EXPECT_EQ(removedBody["count"], 1);
  EXPECT_EQ(removedBody["message"], "Removed 1 out of 2 ASICs, 1 skipped (MAC not found)");
  EXPECT_EQ(removedBody["message_code"], "miners_removed");
  EXPECT_EQ(removedBody["message_params"], ojson::parse(R"({"success_count":1,"total_count":2,"skipped_count":1})"));
  EXPECT_EQ(removedBody["results"], (ojson{{spelledGood, "success"}, {unknown, "skipped:not_found"}}));
  std::vector<fakes::CloudUnaryCall> removals;
  for (const auto& call : linked.cloud.unaryCalls())
    if (call.method == "RemoveASICsFromFarm") removals.push_back(call);
  ASSERT_EQ(removals.size(), 2u) << agent.stderrText();  // the refused one and this one
  EXPECT_EQ(removals.back().macs, (std::vector<std::string>{good.mac, unknown}));
  EXPECT_EQ(removals.back().farmHashId, kFarm);
  EXPECT_TRUE(testsupport::eventually([&] { return !listed(*port, good.mac, "managed"); }));

  // Delete the key: a miner that says the key does not exist counts as done.
  const auto deleted = postJson(*port, "/api/v1/miners/apikey/delete", ojson{{"macs", {keyGone.mac}}}.dump());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const auto deletedBody = ojson::parse(deleted.body);
  EXPECT_EQ(deletedBody["success"], true);
  EXPECT_EQ(deletedBody["count"], 1);
  EXPECT_EQ(deletedBody["message"], "API key cleared on 1 of 1 ASICs");
  EXPECT_EQ(deletedBody["results"], (ojson{{keyGone.mac, "success"}}));
  EXPECT_TRUE(agent.waitForLine("ℹ️ API key does not exist on ASIC " + keyGone.mac + " (IP: " + keyGone.ip +
                                ") — treating as success (status 422"));

  // Bodies that cannot be bound, and an empty list.
  struct Case {
    std::string path;
    std::string body;
    std::string errorCode;
  };
  for (const Case& c : {Case{"/api/v1/miners/remove", "{", "binding_error"},
                        Case{"/api/v1/miners/apikey/set", R"({"asic_macs": []})", "binding_error"},
                        Case{"/api/v1/miners/remove", R"({"macs": []})", "validation_error"},
                        Case{"/api/v1/miners/apikey/delete", R"({"macs": []})", "validation_error"}}) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto answer = postJson(*port, c.path, c.body);
    EXPECT_EQ(answer.status, 400);
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.body;
    EXPECT_EQ(body["error_code"], c.errorCode);
    if (c.errorCode == "validation_error") {
      EXPECT_EQ(body["message"], "MAC addresses list cannot be empty");
    }
  }

  agent.signal(SIGINT);
  EXPECT_EQ(agent.waitForExit(40s), 0) << agent.stderrText();
}

TEST(FarmProcess, TheFarmInTheEnvironmentHearsOfTheManagedMinersAndA204IsAFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80 and the monitoring API on 443";
  fakes::MinerFarm farm;
  const auto keyed = farm.add({.ip = "127.61.41.1", .apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}});

  LinkedAgent linked("127.61.255.2", {{"SCAN_NETWORKS", "127.61.41.0/29"},
                                      {"FARM_HASH_ID", kFarm},
                                      {"AGENT_TEST_FARM_PERIOD_MS", "400"}});
  linked.farms.setAnswer(204);
  auto& agent = linked.agent;
  ASSERT_TRUE(agent.waitForLine("Farm auto-add enabled")) << agent.stderrText();
  const auto port = linked.link({keyed.mac});
  ASSERT_TRUE(port) << agent.stderrText();
  // The scan finds the agent's key on the miner; the next report names it.
  ASSERT_TRUE(linked.api.waitFor([&] {
    const auto calls = linked.farms.calls();
    return std::any_of(calls.begin(), calls.end(), [&](const auto& call) {
      return std::find(call.macs.begin(), call.macs.end(), keyed.mac) != call.macs.end();
    });
  })) << agent.stderrText();
  for (const auto& call : linked.farms.calls()) {
    EXPECT_EQ(call.farmId, kFarm);
    EXPECT_EQ(call.authorization, std::string("Bearer ") + kAgentKey);
    EXPECT_EQ(call.contentType, "application/json");
  }
  EXPECT_TRUE(agent.waitForLine("Could not auto-add miners to farm: server returned status 204")) << agent.stderrText();

  linked.farms.setAnswer(201);
  EXPECT_TRUE(agent.waitForLine(std::string("✅ Successfully added 1 ASICs to farm ") + kFarm)) << agent.stderrText();

  agent.signal(SIGINT);
  EXPECT_EQ(agent.waitForExit(40s), 0) << agent.stderrText();
}

}  // namespace
}  // namespace talvane::testing
