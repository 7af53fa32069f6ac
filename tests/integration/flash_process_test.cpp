// The agent binary flashing simulated miners (127.73.20.x, 127.73.21.x) through its REST API: a
// firmware file from a loopback file host, an install task in the background, a second request
// for a miner the first task holds, the task's progress on the browsers' push channel, and
// miners that reboot, drop the upload's connection or never come back after the install.
#include <unistd.h>

#include <fstream>
#include <functional>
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

// The same value goes into each simulated miner's apiKeys and into the agent's API_KEY, so both
// sides have to keep using this one constant.
constexpr auto kAgentKey = "flash-process-key-73";

// The seed alone decides the content, so each run serves the same file and a digest mismatch can
// be reproduced. Each byte is the low eight bits of one 64-bit draw.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// Meant for polling: the non-throwing parse turns a body that is not JSON into a discarded value,
// which is no object, so the answer is false and the caller tries again. A row without a mac reads
// as an empty string and does not match.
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
  // This miner is named only in requests that must be refused. It stays idle and reachable
  // throughout, so an upload to it could only come from a refusal that flashed something anyway.
  const auto other = farm.add({.ip = "127.73.20.3", .apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}});

  TempDir dir;
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.73.20.0/29"},
                              {"SCAN_INTERVAL", "3600"},
                              {"API_KEY", kAgentKey},
                              {"AGENT_TEST_FLASH_POLL_MS", "100"}}});
  // A port that never appears becomes 0, which the next assertion reports together with the
  // agent's own stderr.
  const int port = agent.waitForWebPort().value_or(0);
  ASSERT_NE(port, 0) << agent.stderrText();
  // Installs name miners by MAC, so both have to be in the agent's listing before the first
  // request.
  ASSERT_TRUE(testsupport::eventually([&] { return listed(port, slow.mac) && listed(port, quick.mac); }))
      << agent.stderrText();
  // Opened before any install is posted, so that the task's created message falls within what the
  // log records.
  PushLog pushes(port);

  const auto post = [&](const std::string& path, const nlohmann::json& body) {
    return httpRequest("127.0.0.1", port, "POST", path, {{"Content-Type", "application/json"}}, body.dump());
  };
  // The slow miner is named twice on purpose: three entries, two distinct MACs. The later counts
  // of 2 and the single upload per miner show that a duplicate is folded into one. The parallel
  // limit travels as a string, and at 2 the quick miner need not wait for the held one.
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
  // 36 is the length of a UUID in text form: 32 hex digits and four hyphens. Only the length is
  // checked here.
  EXPECT_EQ(taskId.size(), 36u);

  // While the slow miner installs, a request naming it is refused and flashes nothing.
  ASSERT_TRUE(farm.waitFor(slow.ip, [](const auto& s) { return !s.uploads.empty(); })) << agent.stderrText();
  // One free miner is mixed with the busy one. The request is refused as a whole; the free miner
  // is not flashed on its own, which the empty upload list near the end confirms.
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
  // A missing field is reported as binding_error, unlike the blank MAC above, which is present but
  // rejected by value as validation_error. Clients can tell the two 400 answers apart by this
  // code.
  const auto noUrl = post("/api/v1/miners/firmware/install", {{"asic_macs", {other.mac}}});
  EXPECT_EQ(noUrl.status, 400);
  EXPECT_EQ(nlohmann::json::parse(noUrl.body, nullptr, false).value("error_code", ""), "binding_error");
  // This has to come before the hold is released, since afterwards the task may end at any moment.
  // It proves that the refusals above were given while the first task was still running.
  EXPECT_TRUE(pushes.of("firmware_flash_task_done", taskId).empty()) << "the task ended before the slow miner answered";
  *installed = true;

  // Waiting for the closing message first lets the created, progress and per-miner messages below
  // be read without waits of their own.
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
  // Keyed by MAC, so the comparison does not depend on which miner finished first, and it also
  // fails if a miner outside the task is reported.
  std::map<std::string, std::string> minerDone;
  for (const auto& m : pushes.of("firmware_flash_miner_done", taskId)) minerDone[m["mac"]] = m["status"];
  EXPECT_EQ(minerDone, (std::map<std::string, std::string>{{slow.mac, "completed"}, {quick.mac, "completed"}}));

  for (const auto& m : {slow, quick}) {
    const auto uploads = farm.stats(m.ip).uploads;
    ASSERT_EQ(uploads.size(), 1u) << m.mac;
    EXPECT_EQ(uploads[0].fileSha256, fakes::sha256Hex(firmware));
    // The request never mentions settings, so this pins the default: they are kept. The value is
    // compared as the text the miner received.
    EXPECT_EQ(uploads[0].keepSettings, "true");
  }
  EXPECT_TRUE(farm.stats(other.ip).uploads.empty());
  EXPECT_EQ(source.count("GET", "/releases/fw-process.tar.gz"), 1);  // one download for both miners
}

// A miner that read the whole file and dropped the connection is installing: it gets the file
// once and succeeds when it answers again. A pilot that never comes back stops its batch before
// any other miner is sent anything.
TEST(FlashProcess, MinersAreAwaitedAfterTheInstallAndAreNeverSentTheFileTwice) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80";
  // The version given to the manifest is the one the first miner's row must show as version_after
  // once it has rebooted.
  const std::string firmware = fakes::firmwareManifest("3.0.0") + randomBytes(200 * 1024, 74);
  fakes::FirmwareSource source({.address = "127.73.21.250"});
  source.addFile("/releases/fw-reboot.tar.gz", firmware);
  fakes::MinerFarm farm;
  const fakes::MinerSpec base{.apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}};
  // Each miner gets its own copy of the base, so a change made for one does not reach the others.
  auto spec = [&](const std::string& ip, const std::function<void(fakes::MinerSpec&)>& change) {
    fakes::MinerSpec s = base;
    s.ip = ip;
    change(s);
    return s;
  };
  // The two behaviours are combined: the connection drops after the whole body, then the miner is
  // away for 500 ms. That is well inside the 4000 ms deadline given to the agent, so it must count
  // as a success.
  const auto dropper = farm.add(spec("127.73.21.1", [](auto& s) {
    s.uploadDropAfterBody = true;
    s.afterInstall = fakes::AfterInstall::Reboot;
    s.rebootFor = std::chrono::milliseconds(500);
  }));
  const auto brick = farm.add(spec("127.73.21.2", [](auto& s) { s.afterInstall = fakes::AfterInstall::NeverBack; }));
  const auto spared = farm.add(spec("127.73.21.3", [](auto&) {}));
  const auto spared2 = farm.add(spec("127.73.21.4", [](auto&) {}));
  // Refuses the file with bytes that are no text at all.
  const auto hostile = farm.add(spec("127.73.21.5", [](auto&) {}));
  // The fault covers the upload path only, so the miner still answers other requests and can be
  // listed. The bytes FF and FE cannot occur in valid UTF-8.
  farm.setFault(hostile.ip, fakes::FaultSpec{.mode = fakes::Fault::ErrorStatus,
                                             .status = 400,
                                             .pathPrefix = "/api/v1/firmware/update",
                                             .body = "\xFF\xFE"});

  TempDir dir;
  // The 4000 ms deadline bounds how long the miner that never returns holds up the test, and it
  // reappears in the expected error text as "within 4s". Change the two together.
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.73.21.0/29"},
                              {"SCAN_INTERVAL", "3600"},
                              {"API_KEY", kAgentKey},
                              {"AGENT_TEST_FLASH_POLL_MS", "100"},
                              {"AGENT_TEST_FLASH_DEADLINE_MS", "4000"}}});
  const int port = agent.waitForWebPort().value_or(0);
  ASSERT_NE(port, 0) << agent.stderrText();
  ASSERT_TRUE(testsupport::eventually([&] {
    return listed(port, dropper.mac) && listed(port, brick.mac) && listed(port, spared.mac) &&
           listed(port, spared2.mac) && listed(port, hostile.mac);
  })) << agent.stderrText();

  // EXPECT is used because the bare return inside ASSERT does not compile in a lambda that returns
  // a value.
  const auto install = [&](const nlohmann::json& body) {
    const auto res = httpRequest("127.0.0.1", port, "POST", "/api/v1/miners/firmware/install",
                                 {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return nlohmann::json::parse(res.body, nullptr, false).value("task_id", "");
  };
  // An answer without a status counts as "running", so polling goes on until the agent names
  // another state. On a timeout the last answer is still returned, and the caller's checks then
  // fail on it.
  const auto finished = [&](const std::string& taskId) {
    nlohmann::json task;
    EXPECT_TRUE(testsupport::eventually([&] {
      task = nlohmann::json::parse(
          httpRequest("127.0.0.1", port, "GET", "/api/v1/miners/firmware/tasks/" + taskId).body, nullptr, false);
      return task.is_object() && task.value("status", "running") != "running";
    })) << task.dump() << agent.stderrText();
    return task;
  };

  const auto dropTask = install({{"asic_macs", {dropper.mac}}, {"firmware_url", source.url("/releases/fw-reboot.tar.gz")}});
  const auto dropped = finished(dropTask);
  EXPECT_EQ(dropped["status"], "completed");
  ASSERT_EQ(dropped["miners"].size(), 1u);
  // The size check above must stop the test first, because indexing past the end of a const JSON
  // array is undefined.
  const auto& row = dropped["miners"][0];
  EXPECT_EQ(row["result_code"], "success");
  // No spec in this test sets a version, so 2.4.1 comes from the simulated miners themselves.
  EXPECT_EQ(row.value("version_before", ""), "2.4.1");
  EXPECT_EQ(row.value("version_after", ""), "3.0.0");
  const auto dropperStats = farm.stats(dropper.ip);
  EXPECT_EQ(dropperStats.uploadsReceived, 1u) << "the file was sent again to a miner that had it whole";
  ASSERT_EQ(dropperStats.uploads.size(), 1u);
  EXPECT_TRUE(dropperStats.uploads[0].dropped);
  EXPECT_EQ(dropperStats.uploads[0].fileSha256, fakes::sha256Hex(firmware));

  // With a limit of 3 and three miners, nothing but the pilot step keeps the other two waiting.
  // Their zero uploads therefore show that the failed pilot stopped the batch.
  const auto pilotTask = install({{"asic_macs", {brick.mac, spared.mac, spared2.mac}},
                                  {"firmware_url", source.url("/releases/fw-reboot.tar.gz")},
                                  {"max_parallel_updates", "3"},
                                  {"pilot", true}});
  const auto stopped = finished(pilotTask);
  EXPECT_EQ(stopped["status"], "failed");
  // Rows are looked up by MAC, so the checks do not rely on the order in which the task lists
  // them.
  std::map<std::string, nlohmann::json> rows;
  for (const auto& r : stopped["miners"]) rows[r.value("mac", "")] = r;
  EXPECT_EQ(rows[brick.mac].value("err_code", ""), "error:miner_not_back");
  EXPECT_EQ(rows[brick.mac].value("err_message", ""),
            "Miner did not come back after the firmware install: did not come back within 4s");
  EXPECT_EQ(rows[brick.mac].value("version_before", ""), "2.4.1");
  // The field must be absent, not empty: the miner never answered again, so there was no new
  // version to read.
  EXPECT_FALSE(rows[brick.mac].contains("version_after"));
  EXPECT_EQ(farm.stats(brick.ip).uploadsReceived, 1u);
  for (const auto& m : {spared, spared2}) {
    EXPECT_EQ(rows[m.mac].value("result_code", ""), "skipped:batch_stopped") << m.mac;
    EXPECT_EQ(farm.stats(m.ip).uploadsReceived, 0u) << m.mac;
  }
  // A refusal whose body is not text fails its row and nothing else: the agent goes on, and the
  // row, the task list and the history line stay valid JSON.
  const auto refusedTask = install({{"asic_macs", {hostile.mac}}, {"firmware_url", source.url("/releases/fw-reboot.tar.gz")}});
  const auto refused = finished(refusedTask);
  EXPECT_EQ(refused["status"], "failed");
  ASSERT_EQ(refused["miners"].size(), 1u);
  EXPECT_EQ(refused["miners"][0].value("err_code", ""), "error:firmware_upload_failed");
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, standing where the invalid
  // bytes were. Without that substitution the JSON library's default dump would throw on the row.
  EXPECT_THAT(refused["miners"][0].value("err_message", ""), ::testing::HasSubstr("HTTP 400: \xEF\xBF\xBD"));
  EXPECT_EQ(httpRequest("127.0.0.1", port, "GET", "/api/v1/miners").status, 200) << agent.stderrText();
  // The list now includes the refused row, so parsing it shows that the replaced text serializes
  // along with the other tasks.
  EXPECT_FALSE(
      nlohmann::json::parse(httpRequest("127.0.0.1", port, "GET", "/api/v1/miners/firmware/tasks").body, nullptr, false)
          .is_discarded());

  // The history keeps both versions of the row, and every line of it is whole JSON.
  std::ifstream history(dir.path() / "firmware_history.jsonl");
  // Each line is checked for valid JSON before the task filter, so the refused task's entry is
  // covered too. Only lines of the first task decide the flag.
  bool recorded = false;
  for (std::string line; std::getline(history, line);) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << line;
    if (entry.value("task_id", "") != dropTask) continue;
    recorded = entry["miners"][0].value("version_before", "") == "2.4.1" &&
               entry["miners"][0].value("version_after", "") == "3.0.0";
  }
  EXPECT_TRUE(recorded) << "no history line with the versions for " << dropTask;
  // A zero wait only asks whether the process has already ended; no value means the agent outlived
  // all three tasks.
  EXPECT_FALSE(agent.waitForExit(std::chrono::milliseconds(0)).has_value()) << agent.stderrText();
}

}  // namespace
}  // namespace talvane::testing
