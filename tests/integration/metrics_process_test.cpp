// The agent's /metrics page as a scraper sees it: the built agent linked to the mock monitoring
// service, simulated miners on 127.63.0.x, and every scrape read by the Prometheus client's own
// parser. The counters move with a scan, with tunnelled requests and with telemetry cycles.
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/miner_farm.h"
#include "fakes/mock_cloud.h"
#include "streaming.pb.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/http_get.h"
#include "support/prometheus_page.h"

namespace talvane::testing {
namespace {
using namespace std::chrono_literals;
using fakes::CloudStreamKind;
using fakes::MockCloud;
using testsupport::eventually;
using Labels = std::map<std::string, std::string>;

constexpr auto kAgentKey = "metrics-process-key";

class Scraper {
 public:
  explicit Scraper(int port) : port_(port) {}

  // One scrape as a Prometheus server makes it: a GET without Origin, read by the parser.
  ParsedPage scrape() {
    auto res = httpRequest("127.0.0.1", port_, "GET", "/metrics", {{"Accept", "text/plain"}});
    lastStatus = res.status;
    lastContentType = res.header("Content-Type");
    if (res.status != 200) return ParsedPage{.error = "status " + std::to_string(res.status) + ": " + res.body};
    return parsePrometheusPage(res.body);
  }

  // The value of one sample, or -1 when the page did not parse or lacks it.
  double value(const std::string& sample, const Labels& labels = {}) {
    const auto page = scrape();
    EXPECT_TRUE(page.ok) << page.error;
    return page.value(sample, labels).value_or(-1);
  }

  // Scrapes until the sample holds want.
  bool waitFor(const std::string& sample, const Labels& labels, double want) {
    return eventually([&] { return value(sample, labels) == want; });
  }

  int lastStatus = 0;
  std::string lastContentType;

 private:
  int port_;
};

TEST(MetricsProcess, CountersMoveWithScansTunnelledRequestsAndTelemetry) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80";
  fakes::MinerFarm farm;
  auto miners = farm.addRange(fakes::RangeSpec{
      .first = "127.63.0.1", .count = 3, .mix = {.supported = 0, .managed = 1}, .agentKey = kAgentKey});
  ASSERT_EQ(miners.size(), 3u);
  MockCloud cloud;
  proto::GetFarmASICsResponse farmList;
  farmList.set_success(true);
  farmList.add_macs(miners[0].mac);
  cloud.setFarmASICs(farmList);

  TempDir dir;
  AgentProcess agent(
      {.workDir = dir.path(),
       .env = {
           {"SCAN_NETWORKS", "127.63.0.0/29"}, {"API_KEY", kAgentKey}, {"AGENT_TEST_TELEMETRY_INTERVAL_MS", "1000"}}});
  auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  Scraper metrics(*port);

  // Served at the root in the text format's own media type, and readable before anything ran.
  const auto first = metrics.scrape();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(metrics.lastStatus, 200);
  EXPECT_EQ(metrics.lastContentType, "text/plain; version=0.0.4; charset=utf-8");

  ASSERT_TRUE(waitForStartupLink(*port)) << agent.stderrText();
  auto set = httpRequest("127.0.0.1", *port, "POST", "/api/v1/settings", {{"Content-Type", "application/json"}},
                         nlohmann::json{{"grpc_server", cloud.address()}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  ASSERT_TRUE(cloud.waitFor(
      [&] {
        return cloud.openStreams(CloudStreamKind::Control).size() == 1 &&
               cloud.openStreams(CloudStreamKind::Api).size() == 3;
      },
      30s))
      << agent.stderrText();
  EXPECT_TRUE(metrics.waitFor("talvane_cloud_streams", {{"pool", "control"}, {"state", "healthy"}}, 1));
  EXPECT_TRUE(metrics.waitFor("talvane_cloud_streams", {{"pool", "dynamic"}, {"state", "healthy"}}, 3));

  // A scan: the counter moves by one and the registry's numbers follow it.
  ASSERT_TRUE(eventually([&] { return metrics.value("talvane_scan_running") == 0; }));
  const double scans = metrics.value("talvane_scans_total");
  ASSERT_GE(scans, 0);
  ASSERT_EQ(startScan(*port).status, 202);
  ASSERT_TRUE(metrics.waitFor("talvane_scans_total", {}, scans + 1)) << agent.stderrText();
  {
    const auto page = metrics.scrape();
    ASSERT_TRUE(page.ok) << page.error;
    EXPECT_EQ(page.value("talvane_miners_discovered", {{"status", "online"}}), 3.0);
    EXPECT_EQ(page.value("talvane_miners_managed"), 1.0);
    EXPECT_EQ(page.value("talvane_miners_has_key"), 3.0);
    EXPECT_GT(page.value("talvane_last_scan_duration_seconds").value_or(0), 0.0);
  }

  // Tunnelled requests on either kind of stream are counted by the class of their answer.
  const auto counted = [&](const char* cls) {
    return metrics.value("talvane_tunnel_requests_total", {{"class", cls}});
  };
  const double ok = counted("2xx");
  const double missing = counted("4xx");
  const int control = cloud.openStreams(CloudStreamKind::Control).at(0);
  auto relayed =
      cloud.controlRequest(control, fakes::controlHttpRequest("m1", miners[1].mac, "GET", "/api/v1/summary"), 30s);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->http_response().status_code(), 200);
  EXPECT_EQ(counted("2xx"), ok + 1);
  const int api = cloud.openStreams(CloudStreamKind::Api).at(0);
  auto unknown = cloud.apiRequest(
      api, fakes::apiHttpRequest("svc", "m2", "02:00:00:00:00:99", "GET", "/api/v1/summary", {}, {}), 30s);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->http_response().status_code(), 404);
  EXPECT_EQ(counted("4xx"), missing + 1);
  EXPECT_EQ(counted("2xx"), ok + 1);

  // Telemetry cycles on its (shortened) interval move their counter.
  const double cycles = metrics.value("talvane_telemetry_cycles_total");
  ASSERT_GE(cycles, 0);
  EXPECT_TRUE(eventually([&] { return metrics.value("talvane_telemetry_cycles_total") > cycles; }))
      << agent.stderrText();

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitForExit(), 0);
}

}  // namespace
}  // namespace talvane::testing
