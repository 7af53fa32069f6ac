// The agent binary answering the monitoring service's firmware requests itself: an install
// sent through the tunnel under the service's own task id is accepted, flashes the farm's
// simulated miners with a file from a loopback host, and the status route follows it to its
// end, on whichever stream kind the service asks. The refusals come back the same way, and
// requests the agent does not answer itself still reach the miner.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/firmware_source.h"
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
using Json = nlohmann::json;

constexpr auto kAgentKey = "agent-routes-process-key";
constexpr auto kTunnelWait = 40s;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

struct Answer {
  int status = 0;
  std::string contentType;
  Json body;
};

class AgentLocalRoutesProcess : public ::testing::Test {
 protected:
  // A request through the newest Control stream.
  Answer viaControl(const std::string& mac, const std::string& method, const std::string& path,
                    const std::string& body = {}) {
    const auto open = cloud.openStreams(CloudStreamKind::Control);
    EXPECT_FALSE(open.empty());
    if (open.empty()) return {};
    const auto got = cloud.controlRequest(
        open.back(), fakes::controlHttpRequest("c" + std::to_string(++requests), mac, method, path, {}, body),
        kTunnelWait);
    EXPECT_TRUE(got) << "no answer to " << method << " " << path;
    if (!got) return {};
    const auto& r = got->http_response();
    const auto type = r.headers().find("Content-Type");
    return {r.status_code(), type == r.headers().end() ? "" : type->second, Json::parse(r.body(), nullptr, false)};
  }

  // The same through the oldest API stream.
  Answer viaApi(const std::string& mac, const std::string& method, const std::string& path) {
    const auto open = cloud.openStreams(CloudStreamKind::Api);
    EXPECT_FALSE(open.empty());
    if (open.empty()) return {};
    std::string streamId;
    for (const auto& reg : cloud.registrations()) {
      if (reg.stream == open.front() && reg.kind == CloudStreamKind::Api) streamId = reg.api.stream_id();
    }
    const auto got = cloud.apiRequest(
        open.front(), fakes::apiHttpRequest(streamId, "a" + std::to_string(++requests), mac, method, path), kTunnelWait);
    EXPECT_TRUE(got) << "no answer to " << method << " " << path;
    if (!got) return {};
    const auto& r = got->http_response();
    const auto type = r.headers().find("Content-Type");
    return {r.status_code(), type == r.headers().end() ? "" : type->second, Json::parse(r.body(), nullptr, false)};
  }

  fakes::MinerFarm farm;
  fakes::FirmwareSource source{{.address = "127.74.0.1"}};
  MockCloud cloud{fakes::MockCloudOptions{.listen = "127.74.0.2:0"}};
  int requests = 0;
};

TEST_F(AgentLocalRoutesProcess, TheServicesInstallIsFlashedAndFollowedToItsEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80";
  const std::string firmware = randomBytes(200'000, 740);
  source.addFile("/releases/fw-cloud-74.tar.gz", firmware);
  std::vector<fakes::MinerHandle> miners;
  for (const char* ip : {"127.74.5.1", "127.74.5.2"}) {
    miners.push_back(farm.add(fakes::MinerSpec{.ip = ip, .apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}}));
  }

  TempDir dir;
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.74.5.0/30"},
                              {"SCAN_INTERVAL", "3600"},
                              {"API_KEY", kAgentKey},
                              {"AGENT_TEST_FLASH_POLL_MS", "100"}}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  // The start-up's own link to the default endpoint is set up first, so the change below is
  // taken up by a manager that exists.
  ASSERT_TRUE(waitForStartupLink(*port)) << agent.stderrText();
  const auto set = httpRequest("127.0.0.1", *port, "POST", "/api/v1/settings", {{"Content-Type", "application/json"}},
                               Json{{"grpc_server", cloud.address()}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  // The new endpoint is taken up twice (by the server choice and by the settings change), each
  // time with new streams: the requests go to the streams of the second.
  ASSERT_TRUE(agent.waitForCount("StreamManager reconnected to " + cloud.address(), 2)) << agent.stderrText();
  ASSERT_TRUE(cloud.waitFor([&] {
    if (cloud.openStreams(CloudStreamKind::Control).size() != 1 || cloud.openStreams(CloudStreamKind::Api).size() != 3)
      return false;
    const auto regs = cloud.registrations();
    const int api = cloud.openStreams(CloudStreamKind::Api).front();
    return std::any_of(regs.begin(), regs.end(), [&](const auto& r) { return r.stream == api; });
  }, 30s)) << agent.stderrText();
  // The agent learns where the miners are from a scan.
  ASSERT_EQ(startScan(*port).status, 202);
  ASSERT_TRUE(testsupport::eventually([&] {
    const auto rows = Json::parse(httpRequest("127.0.0.1", *port, "GET", "/api/v1/miners").body, nullptr, false);
    return rows.is_object() && rows["miners"].is_array() && rows["miners"].size() == miners.size();
  })) << agent.stderrText();

  const Json install{{"task_id", "cloud-74"},
                     {"macs", {miners[0].mac, miners[1].mac}},
                     {"firmware_url", source.url("/releases/fw-cloud-74.tar.gz")},
                     {"target_version", "2.6.0"}};
  const Answer accepted = viaControl(miners[0].mac, "POST", "/api/agent/firmware/install", install.dump());
  EXPECT_EQ(accepted.status, 202) << accepted.body.dump();
  EXPECT_EQ(accepted.contentType, "application/json");
  EXPECT_EQ(accepted.body, (Json{{"status", "accepted"}, {"task_id", "cloud-74"}}));

  // The service polls on an API stream until the task has ended.
  Answer status;
  EXPECT_TRUE(testsupport::eventually([&] {
    status = viaApi("", "GET", "/api/agent/firmware/status?task_id=cloud-74");
    return status.status != 200 || status.body.value("status", "") != "running";
  })) << status.body.dump() << agent.stderrText();
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, (Json{{"task_id", "cloud-74"}, {"status", "completed"}, {"stage", "done"}, {"progress", 100},
                               {"mac", miners[0].mac}}))
      << agent.stderrText();
  for (const auto& m : miners) {
    const auto uploads = farm.stats(m.ip).uploads;
    ASSERT_EQ(uploads.size(), 1u) << m.mac;
    EXPECT_EQ(uploads[0].status, 200);
    EXPECT_EQ(uploads[0].fileSha256, fakes::sha256Hex(firmware));
    EXPECT_EQ(uploads[0].keepSettings, "false");  // the service did not ask to keep them
  }
  EXPECT_EQ(source.count("GET", "/releases/fw-cloud-74.tar.gz"), 1);

  // The same id again, and an install whose MACs are all blank.
  const Answer repeated = viaControl(miners[1].mac, "POST", "/api/agent/firmware/install", install.dump());
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.body, (Json{{"error", "task_id already exists"}}));
  Json blank = install;
  blank["task_id"] = "cloud-75";
  blank["macs"] = {"", "  "};
  const Answer noMacs = viaControl("", "POST", "/api/agent/firmware/install/", blank.dump());
  EXPECT_EQ(noMacs.status, 400);
  EXPECT_EQ(noMacs.body, (Json{{"error", "no valid macs"}}));

  // Anything else is the miner's: a GET on the install path reaches it (it knows no such path).
  farm.resetStats(miners[1].ip);
  const Answer forwarded = viaApi(miners[1].mac, "GET", "/api/agent/firmware/install");
  EXPECT_EQ(forwarded.status, 404);
  EXPECT_EQ(farm.stats(miners[1].ip).count("/api/agent/firmware/install"), 1u);

  agent.signal(SIGINT);
  EXPECT_EQ(agent.waitForExit(40s), 0) << agent.stderrText();
}

}  // namespace
}  // namespace talvane::testing
