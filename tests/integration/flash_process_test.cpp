// The agent binary flashing simulated miners (127.73.20.x) through its REST API: a firmware
// file from a loopback file host, an install task in the background, a second request for a
// miner the first task holds, and the task's progress on the browsers' push channel.
#include <unistd.h>

#include <map>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/firmware_source.h"
#include "fakes/miner_farm.h"
#include "support/agent_process.h"
#include "support/http_get.h"
#include "support/push_log.h"

namespace talvane::testing {
namespace {

constexpr auto kAgentKey = "flash-process-key-73";

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

bool listed(int port, const std::string& mac) {
  const auto listing = nlohmann::json::parse(httpRequest("127.0.0.1", port, "GET", "/api/v1/miners").body, nullptr, false);
  if (!listing.is_object() || !listing["miners"].is_array()) return false;
  for (const auto& row : listing["miners"]) {
    if (row.value("mac", "") == mac) return true;
  }
  return false;
}

TEST(FlashProcess, AnInstallRunsInTheBackgroundHoldsItsMinersAndReportsToTheBrowser) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80";
  const std::string firmware = randomBytes(256 * 1024, 73);
  fakes::FirmwareSource source({.address = "127.73.20.250"});
  source.addFile("/releases/fw-process.tar.gz", firmware);
  fakes::MinerFarm farm;
  // The first miner answers its upload only when the test lets it, so its task is surely still
  // running when the second request comes.
  const auto installed = fakes::makeHold();
  const auto slow = farm.add({.ip = "127.73.20.1", .apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}},
                              .installHold = installed});
  const auto quick = farm.add({.ip = "127.73.20.2", .apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}});
  const auto other = farm.add({.ip = "127.73.20.3", .apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}});

  TempDir dir;
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.73.20.0/29"}, {"SCAN_INTERVAL", "3600"}, {"API_KEY", kAgentKey}}});
  const int port = agent.waitForWebPort().value_or(0);
  ASSERT_NE(port, 0) << agent.stderrText();
  ASSERT_TRUE(testsupport::eventually([&] { return listed(port, slow.mac) && listed(port, quick.mac); }))
      << agent.stderrText();
  PushLog pushes(port);

  const auto post = [&](const std::string& path, const nlohmann::json& body) {
    return httpRequest("127.0.0.1", port, "POST", path, {{"Content-Type", "application/json"}}, body.dump());
  };
  const auto accepted = post("/api/v1/miners/firmware/install",
                             {{"asic_macs", {slow.mac, quick.mac, slow.mac}},
                              {"firmware_url", source.url("/releases/fw-process.tar.gz")},
                              {"max_parallel_updates", "2"}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const auto answer = nlohmann::json::parse(accepted.body);
  EXPECT_EQ(answer["status"], "success");
  EXPECT_EQ(answer["message"], "Firmware install request accepted and processing in background");
  EXPECT_EQ(answer["message_code"], "firmware_install_accepted");
  const std::string taskId = answer["task_id"];
  EXPECT_EQ(taskId.size(), 36u);

  // While the slow miner installs, a request naming it is refused and flashes nothing.
  ASSERT_TRUE(farm.waitFor(slow.ip, [](const auto& s) { return !s.uploads.empty(); })) << agent.stderrText();
  const auto busy = post("/api/v1/miners/firmware/install",
                         {{"asic_macs", {other.mac, slow.mac}}, {"firmware_url", source.url("/releases/fw-process.tar.gz")}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(nlohmann::json::parse(busy.body, nullptr, false),
            nlohmann::json({{"code", 1},
                            {"error_code", "validation_error"},
                            {"message", "one or more miners are already in an active firmware task"}}));
  // Requests the handlers refuse before any task exists.
  const auto blank = post("/api/v1/miners/firmware/update", {{"asic_macs", {" "}}, {"version", "2.0.0"}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(nlohmann::json::parse(blank.body, nullptr, false),
            nlohmann::json({{"code", 1}, {"error_code", "validation_error"}, {"message", "no macs"}}));
  const auto noUrl = post("/api/v1/miners/firmware/install", {{"asic_macs", {other.mac}}});
  EXPECT_EQ(noUrl.status, 400);
  EXPECT_EQ(nlohmann::json::parse(noUrl.body, nullptr, false).value("error_code", ""), "binding_error");
  EXPECT_TRUE(pushes.of("firmware_flash_task_done", taskId).empty()) << "the task ended before the slow miner answered";
  *installed = true;

  ASSERT_TRUE(testsupport::eventually([&] { return !pushes.of("firmware_flash_task_done", taskId).empty(); }))
      << agent.stderrText();
  const auto done = pushes.of("firmware_flash_task_done", taskId).front();
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["summary"]["total"], 2);
  EXPECT_EQ(done["summary"]["completed"], 2);
  const auto created = pushes.of("firmware_flash_task_created", taskId);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["mode"], "install");
  EXPECT_EQ(created[0]["miners_count"], 2);
  EXPECT_FALSE(pushes.of("firmware_flash_progress", taskId).empty());
  std::map<std::string, std::string> minerDone;
  for (const auto& m : pushes.of("firmware_flash_miner_done", taskId)) minerDone[m["mac"]] = m["status"];
  EXPECT_EQ(minerDone, (std::map<std::string, std::string>{{slow.mac, "completed"}, {quick.mac, "completed"}}));

  for (const auto& m : {slow, quick}) {
    const auto uploads = farm.stats(m.ip).uploads;
    ASSERT_EQ(uploads.size(), 1u) << m.mac;
    EXPECT_EQ(uploads[0].fileSha256, fakes::sha256Hex(firmware));
    EXPECT_EQ(uploads[0].keepSettings, "true");
  }
  EXPECT_TRUE(farm.stats(other.ip).uploads.empty());
  EXPECT_EQ(source.count("GET", "/releases/fw-process.tar.gz"), 1);  // one download for both miners
}

}  // namespace
}  // namespace talvane::testing
