// The built agent's browser guard from outside: which Host names it serves, with the
// computer's own names and ALLOWED_HOSTS taken from where the agent really reads them.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "platform/system.h"
#include "support/agent_process.h"
#include "support/http_get.h"

namespace talvane::testing {
namespace {
using namespace std::chrono_literals;

TEST(GuardProcess, ServesItsOwnNamesAndAllowedHostsOnly) {
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.33.0.1/32"}, {"ALLOWED_HOSTS", " Miners.Farm.Example , farm-alias"}}});
  auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  const std::string p = ":" + std::to_string(*port);

  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: anything but 403
  } cases[] = {
      // a page of another site whose name was re-pointed at the agent
      {"POST", "/api/v1/scan", {{"Host", "evil.example" + p}, {"Origin", "http://evil.example" + p}}, 403},
      {"GET", "/", {{"Host", "evil.example" + p}}, 403},
      {"GET", "/api/v1/settings", {{"Host", "evil.example" + p}}, 403},
      // a page of another site, sent to the agent's address
      {"POST", "/api/v1/scan", {{"Origin", "https://evil.example"}}, 403},
      {"GET", "/api/v1/scan/status", {{"Host", "miners.farm.example" + p}}, 200},
      {"GET", "/api/v1/scan/status", {{"Host", "FARM-ALIAS" + p}, {"Origin", "http://farm-alias" + p}}, 200},
      {"GET", "/api/v1/scan/status", {{"Host", "localhost" + p}}, 200},
      {"GET", "/api/v1/scan/status", {}, 200},  // curl: Host is the address
      {"OPTIONS", "/api/v1/scan", {}, 204},
      {"OPTIONS", "/api/v1/scan", {{"Host", "evil.example" + p}}, 403},
  };
  for (const auto& c : cases) {
    auto res = httpRequest("127.0.0.1", *port, c.method, c.target, c.headers);
    std::string label = c.method + " " + c.target + " " + ::testing::PrintToString(c.headers);
    EXPECT_EQ(res.status, c.status) << label << "\n" << res.body;
    if (c.status == 403) {
      auto body = nlohmann::json::parse(res.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << label << "\n" << res.body;
      EXPECT_EQ(body.value("error_code", ""), "validation_error") << label << "\n" << res.body;
    }
  }

  std::string own = text::toLower(platform::hostName());
  if (!own.empty()) {
    auto res = httpRequest("127.0.0.1", *port, "GET", "/api/v1/scan/status", {{"Host", own + p}});
    EXPECT_EQ(res.status, 200) << own << "\n" << res.body;
  }

  agent.signal(SIGINT);
  auto status = agent.waitForExit(40s);
  ASSERT_TRUE(status.has_value()) << agent.stderrText();
  EXPECT_EQ(*status, 0) << agent.stderrText();
}

}  // namespace
}  // namespace talvane::testing
