// The agent binary against a simulated farm: one sweep of a /20 loopback range holding 500
// miners of every kind, checked through the REST listing.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/build_settings.h"
#include "core/strings.h"
#include "fakes/miner_farm.h"
#include "support/agent_process.h"
#include "support/http_get.h"

namespace talvane::testing {
namespace {
using namespace std::chrono_literals;

// Expectations follow the partner list of the build under test, compared without regard to case,
// so the test holds whether or not a build has a given partner.
bool buildSupports(std::string_view buildName) {
  for (const auto& name : text::splitTrimmed(build::kSupportedPartners, ','))
    if (text::iequals(name, buildName)) return true;
  return false;
}

TEST(SweepProcess, FindsExactlyTheFarmsMinersSortedAndClassified) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80";
  fakes::MinerFarm farm;
  auto miners = farm.addRange(fakes::RangeSpec{.first = "127.30.0.1",
                                               .count = 500,
                                               .mix = {.supported = 5, .unsupported = 2, .managed = 2, .keyed = 1},
                                               .agentKey = "process-test-key"});
  ASSERT_EQ(miners.size(), 500u);

  TempDir dir;
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.30.0.0/20"}, {"API_KEY", "process-test-key"}}});
  auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  ASSERT_TRUE(agent.waitForLine("Scan finished — discovered: 500", 120s)) << agent.stderrText();
  // The mix weights add up to 10 and managed miners have 2 of them: 500 * 2 / 10 gives the 100
  // miners on which the key must verify.
  EXPECT_TRUE(agent.waitForLine("API key verified on 100 miner(s)", 1s)) << agent.stderrText();

  auto res = httpRequest("127.0.0.1", *port, "GET", "/api/v1/miners");
  ASSERT_EQ(res.status, 200);
  auto rows = nlohmann::json::parse(res.body)["miners"];
  // The loop below pairs rows with miners by position, so the counts have to agree before it
  // indexes.
  ASSERT_EQ(rows.size(), 500u);

  // Sorted by address, and exactly the farm's miners: addRange hands them out in address order.
  const bool zelmarSupported = buildSupports("zelmar");
  for (std::size_t i = 0; i < miners.size(); ++i) {
    const auto& expected = miners[i];
    const auto& row = rows[i];
    // This one ends the test on a mismatch: a missing or extra row shifts the ones after it, and
    // comparing further pairs would only add noise.
    ASSERT_EQ(row["ip"], expected.ip) << i;
    EXPECT_EQ(row["mac"], expected.mac);
    // Managed and keyed miners count as supported too, but only when the build has zelmar;
    // otherwise each row must read unsupported.
    bool supported = expected.kind != fakes::MinerKind::Unsupported && zelmarSupported;
    EXPECT_EQ(row["asic_status"], supported ? "supported" : "unsupported") << expected.ip;
    EXPECT_EQ(row["build_name"], supported ? "zelmar" : "unsupported") << expected.ip;
    // A row without the field counts as false, so the keyed miners must not appear as holding the
    // agent's key.
    EXPECT_EQ(row.value("has_agent_key", false), expected.kind == fakes::MinerKind::Managed) << expected.ip;
    EXPECT_EQ(row["status"], "online");
  }

  agent.signal(SIGINT);
  auto status = agent.waitForExit(40s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace talvane::testing
