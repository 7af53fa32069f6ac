// The agent binary linked to the mock monitoring service: pointed at it through the settings
// endpoint, it opens its Control and API streams there, registers the managed miners, relays
// the service's requests to simulated miners, keeps its streams up when the service drops
// them, and reports its health accordingly.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/miner_farm.h"
#include "fakes/mock_cloud.h"
#include "streaming.pb.h"
#include "support/agent_process.h"
#include "support/http_get.h"

namespace talvane::testing {
namespace {
using namespace std::chrono_literals;
using fakes::CloudStreamKind;
using fakes::MockCloud;

constexpr auto kAgentKey = "cloud-process-key";

bool poolsOpen(const MockCloud& cloud) {
  return cloud.openStreams(CloudStreamKind::Control).size() == 1 && cloud.openStreams(CloudStreamKind::Api).size() == 3;
}

// The latest registration of every open stream carries exactly these MACs.
bool everyStreamRegistered(const MockCloud& cloud, std::vector<std::string> macs) {
  std::sort(macs.begin(), macs.end());
  auto open = cloud.openStreams(CloudStreamKind::Control);
  auto api = cloud.openStreams(CloudStreamKind::Api);
  open.insert(open.end(), api.begin(), api.end());
  if (open.size() != 4) return false;
  auto registrations = cloud.registrations();
  for (int id : open) {
    auto last = std::find_if(registrations.rbegin(), registrations.rend(), [&](const auto& r) { return r.stream == id; });
    if (last == registrations.rend()) return false;
    auto got = last->macs;
    if (last->kind == CloudStreamKind::Api) {
      got.clear();
      std::string header = last->api.http_request().headers().at("X-MACs");
      for (std::size_t pos = 0; pos < header.size();) {
        auto end = header.find(' ', pos);
        got.push_back(header.substr(pos, end - pos));
        pos = end == std::string::npos ? header.size() : end + 1;
      }
    }
    std::sort(got.begin(), got.end());
    if (got != macs) return false;
  }
  return true;
}

nlohmann::json health(int port, int* status) {
  auto res = httpRequest("127.0.0.1", port, "GET", "/api/v1/health");
  *status = res.status;
  return nlohmann::json::parse(res.body, nullptr, false);
}

TEST(CloudProcess, LinksRelaysRecoversAndReportsHealth) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80";
  fakes::MinerFarm farm;
  auto miners = farm.addRange(fakes::RangeSpec{.first = "127.31.0.1", .count = 4, .mix = {.supported = 0, .managed = 1}, .agentKey = kAgentKey});
  ASSERT_EQ(miners.size(), 4u);
  MockCloud cloud;
  proto::GetFarmASICsResponse farmList;
  farmList.set_success(true);
  farmList.add_macs(miners[0].mac);
  farmList.add_macs(miners[1].mac);
  cloud.setFarmASICs(farmList);

  TempDir dir;
  AgentProcess agent({.workDir = dir.path(), .env = {{"SCAN_NETWORKS", "127.31.0.0/29"}, {"API_KEY", kAgentKey}}});
  auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();

  // Pointing the agent at the service through the settings endpoint moves its streams there:
  // once the start-up's own link is set up, the endpoint is taken up twice (by the server
  // choice and by the settings change), each time with new streams.
  ASSERT_TRUE(waitForStartupLink(*port)) << agent.stderrText();
  auto set = httpRequest("127.0.0.1", *port, "POST", "/api/v1/settings", {{"Content-Type", "application/json"}},
                         nlohmann::json{{"grpc_server", cloud.address()}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  auto answer = nlohmann::json::parse(set.body);
  EXPECT_EQ(answer["grpc_server_auto"], false);
  EXPECT_EQ(answer["active_grpc_server"], cloud.address());
  ASSERT_TRUE(agent.waitForCount("StreamManager reconnected to " + cloud.address(), 2)) << agent.stderrText();
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud); }, 30s)) << agent.stderrText();
  for (const auto& s : cloud.streams()) EXPECT_EQ(s.apiKey, kAgentKey);

  // A scan takes the farm list from the service; every stream then registers those miners.
  ASSERT_EQ(startScan(*port).status, 202);
  EXPECT_TRUE(cloud.waitFor([&] { return everyStreamRegistered(cloud, {miners[0].mac, miners[1].mac}); }, 60s))
      << agent.stderrText();

  // Tunnelled requests: a known miner answers through the agent with the agent's key.
  const int control = cloud.openStreams(CloudStreamKind::Control).at(0);
  auto relayed = cloud.controlRequest(control, fakes::controlHttpRequest("r1", miners[2].mac, "GET", "/api/v1/summary"), 30s);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->http_response().status_code(), 200);
  EXPECT_FALSE(relayed->http_response().body().empty());
  EXPECT_EQ(farm.stats(miners[2].ip).lastApiKey, kAgentKey);
  auto unknown = cloud.controlRequest(control, fakes::controlHttpRequest("r2", "02:00:00:00:00:99", "GET", "/api/v1/summary"), 30s);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->http_response().status_code(), 404);
  auto error = nlohmann::json::parse(unknown->http_response().body(), nullptr, false);
  ASSERT_TRUE(error.is_object());
  EXPECT_NE(error["error"].get<std::string>().find("02:00:00:00:00:99"), std::string::npos);

  int status = 0;
  EXPECT_EQ(health(*port, &status)["status"], "healthy");
  EXPECT_EQ(status, 200);

  // The Control stream keeps itself alive on its rhythm (30 s, unless shortened for the test).
  EXPECT_TRUE(cloud.waitFor([&] { return !cloud.keepAlives(control).empty(); }, 45s)) << agent.stderrText();

  // The service drops every stream: maintenance restores both pools.
  const auto before = cloud.streams().size();
  cloud.endAllStreams();
  EXPECT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud) && cloud.streams().size() >= before + 4; }, 40s))
      << agent.stderrText();

  // The service stops taking streams: once the grace period is long past, health warns.
  cloud.refuseNewStreams(true);
  cloud.endAllStreams();
  nlohmann::json warning;
  EXPECT_TRUE(testsupport::eventually([&] {
    warning = health(*port, &status);
    return status == 503;
  }));
  EXPECT_EQ(warning["status"], "warning");
  EXPECT_EQ(warning["message"], "Warning!!! Agent not connected to host");

  agent.signal(SIGINT);
  EXPECT_EQ(agent.waitForExit(40s), 0) << agent.stderrText();
}

}  // namespace
}  // namespace talvane::testing
