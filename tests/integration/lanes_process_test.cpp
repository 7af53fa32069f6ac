// No request can stall the agent: long operations run on a lane of their own, bounded in number,
// so that miners that never answer hold up neither the other endpoints nor the background work.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/miner_farm.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/http_get.h"

namespace talvane::testing {
namespace {
using namespace std::chrono_literals;

constexpr auto kAgentKey = "lanes-key";
constexpr int kLongOperations = 8;  // what the agent runs at once

SimpleResponse postJson(int port, const std::string& path, const std::string& body) {
  return httpRequest("127.0.0.1", port, "POST", path, {{"Content-Type", "application/json"}}, body);
}

TEST(LanesProcess, EightDeletionsAgainstMinersThatNeverAnswerStallNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80";
  fakes::MinerFarm farm;
  const auto miners = farm.addRange(fakes::RangeSpec{
      .first = "127.55.1.1", .count = kLongOperations + 1, .mix = {.supported = 0, .managed = 1}, .agentKey = kAgentKey});
  TempDir dir;
  // A miner that does not answer keeps its request for a minute: the deletions below are still
  // waiting when everything else is asked.
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.55.1.0/28"},
                              {"API_KEY", kAgentKey},
                              {"SCAN_INTERVAL", "3600"},
                              {"AGENT_TEST_MINER_TIMEOUT_MS", "60000"}}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  ASSERT_TRUE(agent.waitForLine("Scan finished — discovered: " + std::to_string(miners.size()) + ","))
      << agent.stderrText();

  // Each deletion unlocks its miner first, and these miners never answer the unlock.
  std::vector<std::thread> deletions;
  struct EndAgentFirst {
    AgentProcess& agent;
    std::vector<std::thread>& threads;
    ~EndAgentFirst() {
      agent.signal(SIGKILL);  // the held requests then end at once
      for (auto& t : threads) t.join();
    }
  } endAgentFirst{agent, deletions};
  for (int i = 0; i < kLongOperations; ++i) {
    ASSERT_TRUE(farm.setFault(miners[i].ip, fakes::FaultSpec{.mode = fakes::Fault::Hang, .pathPrefix = "/api/v1/unlock"}));
    deletions.emplace_back([port = *port, mac = miners[i].mac] {
      try {
        (void)postJson(port, "/api/v1/miners/apikey/delete", nlohmann::json{{"macs", {mac}}}.dump());
      } catch (const std::exception&) {
        // the agent was ended with the request still held: nothing to answer
      }
    });
  }
  for (int i = 0; i < kLongOperations; ++i) {
    ASSERT_TRUE(farm.waitFor(miners[i].ip, [](const fakes::MinerStats& s) {
      const auto it = s.requestsByPath.find("/api/v1/unlock");
      return it != s.requestsByPath.end() && it->second > 0;
    })) << "deletion " << i << " did not reach its miner\n" << agent.stderrText();
  }

  // The endpoints a browser and a scraper use answer meanwhile.
  const auto health = httpRequest("127.0.0.1", *port, "GET", "/api/v1/health");
  EXPECT_TRUE(health.status == 200 || health.status == 503) << health.status;
  EXPECT_TRUE(nlohmann::json::parse(health.body, nullptr, false).contains("status")) << health.body;
  const auto metrics = httpRequest("127.0.0.1", *port, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  const auto listing = httpRequest("127.0.0.1", *port, "GET", "/api/v1/miners");
  ASSERT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find(miners.back().mac), std::string::npos);

  // A scan started now runs on the background lane, which the deletions cannot fill.
  const auto scansBefore = agent.countLines("Scan finished — discovered:");
  ASSERT_EQ(startScan(*port).status, 202);
  EXPECT_TRUE(agent.waitForCount("Scan finished — discovered:", scansBefore + 1)) << agent.stderrText();

  // A ninth long operation of any kind is refused at once instead of waiting in a queue.
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/api/v1/miners/apikey/delete", nlohmann::json{{"macs", {miners.back().mac}}}.dump()},
      {"/api/v1/dns/lookup", R"({"address": "127.0.0.1", "port": 53})"},
      {"/api/v1/ping", R"({"address": "127.0.0.1", "port": 9})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto refused = postJson(*port, c.path, c.body);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false),
              (nlohmann::json{{"code", 13}, {"error_code", "busy"}, {"message", "busy: 8 operations running, try again"}}))
        << refused.body;
  }
  EXPECT_EQ(farm.stats(miners.back().ip).requestsByPath.count("/api/v1/unlock"), 0u)
      << "the refused deletion reached its miner";
}

}  // namespace
}  // namespace talvane::testing
