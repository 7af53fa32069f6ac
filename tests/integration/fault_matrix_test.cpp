// The agent binary against faults from every side: miners that misbehave, a monitoring
// service that breaks, a settings file that is damaged or cannot be written, and a kill in the
// middle of a save. After each one the agent still answers its API, keeps what it knew, and
// says what happened.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/build_settings.h"
#include "core/settings_crypto.h"
#include "fakes/fault_proxy.h"
#include "fakes/miner_farm.h"
#include "fakes/mock_cloud.h"
#include "streaming.pb.h"
#include "support/agent_process.h"
#include "support/http_get.h"
#include "support/sanitizers.h"

namespace talvane::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::CloudStreamKind;
using fakes::Fault;

const std::string kPassphrase(build::kSettingsPassphrase);

struct Answer {
  int status = 0;
  nlohmann::json body;  // discarded when the body is not JSON
};

Answer call(int port, const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string text;
  if (!body.is_null()) {
    headers.emplace_back("Content-Type", "application/json");
    text = body.dump();
  }
  auto res = httpRequest("127.0.0.1", port, method, path, headers, text);
  return {res.status, nlohmann::json::parse(res.body, nullptr, false)};
}

// The agent answers its API: health (200 when linked to the service, 503 when not, a JSON
// body either way) and the miner listing.
void expectServing(int port, const std::string& when) {
  SCOPED_TRACE(when);
  const auto health = call(port, "GET", "/api/v1/health");
  EXPECT_TRUE(health.status == 200 || health.status == 503) << health.status;
  EXPECT_TRUE(health.body.is_object() && health.body.contains("status")) << health.body;
  const auto miners = call(port, "GET", "/api/v1/miners");
  EXPECT_EQ(miners.status, 200);
  EXPECT_TRUE(miners.body.is_object() && miners.body.contains("miners")) << miners.body;
}

// MAC -> address of every listed miner; a MAC listed twice is a failure.
std::map<std::string, std::string> listedMiners(int port) {
  const auto res = call(port, "GET", "/api/v1/miners");
  EXPECT_EQ(res.status, 200);
  std::map<std::string, std::string> out;
  if (!res.body.is_object() || !res.body["miners"].is_array()) return out;
  for (const auto& row : res.body["miners"]) {
    const auto mac = row.value("mac", "");
    EXPECT_EQ(out.count(mac), 0u) << "listed twice: " << mac;
    out[mac] = row.value("ip", "");
  }
  return out;
}

// Peak resident memory of a process in KiB (the kernel's high-water mark).
[[maybe_unused]] long peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

void stopCleanly(AgentProcess& agent) {
  agent.signal(SIGINT);
  const auto status = agent.waitForExit(40s);
  ASSERT_TRUE(status.has_value()) << agent.stderrText();
  EXPECT_EQ(*status, 0) << agent.stderrText();
}

Settings seedSettings(const std::string& networks, const std::string& nodeId) {
  Settings s;
  s.ApiKey = "seed-key";
  s.ScanNetworks = networks;
  s.ScanInterval = 600;
  s.NodeID = nodeId;
  s.MaxParallelUpdates = "5";
  s.MaxParallelDiscoveryIP = "400";
  return s;
}

// ---- miners ----------------------------------------------------------------------------

TEST(FaultMatrix, FaultyMinersCostOnlyThemselves) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80";
  fakes::MinerFarm farm;
  const auto good = farm.addRange(fakes::RangeSpec{.first = "127.40.0.1", .count = 3});
  ASSERT_EQ(good.size(), 3u);

  struct Row {
    const char* name;
    fakes::FaultSpec fault;
  };
  const Row rows[] = {
      {"hangs after connect", {.mode = Fault::Hang}},
      {"resets before answering", {.mode = Fault::Reset}},
      {"resets mid-answer", {.mode = Fault::ResetMidAnswer}},
      {"answers HTML", {.mode = Fault::Html}},
      {"answers invalid JSON", {.mode = Fault::InvalidJson}},
      {"answers 500", {.mode = Fault::ErrorStatus, .status = 500}},
      {"answers a 1 GiB identity document", {.mode = Fault::HugeBody}},
      {"reports an empty MAC", {.mode = Fault::EmptyMac}},
  };
  std::vector<std::string> faultyIps;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto m = farm.add({.ip = "127.40.0." + std::to_string(10 + i)});
    farm.setFault(m.ip, rows[i].fault);
    faultyIps.push_back(m.ip);
  }
  // A miner that will move to another address between two scans, keeping its MAC.
  const auto mover = farm.add({.ip = "127.40.0.30"});

  TempDir dir;
  AgentProcess agent({.workDir = dir.path(), .env = {{"SCAN_NETWORKS", "127.40.0.0/26"}}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  // The first sweep waits on the hanging miner for its whole limit; the API answers meanwhile.
  expectServing(*port, "during the first sweep");

  ASSERT_TRUE(agent.waitForCount("Scan finished — discovered: ", 1, 90s)) << agent.stderrText();
  std::map<std::string, std::string> expected;
  for (const auto& m : good) expected[m.mac] = m.ip;
  expected[mover.mac] = mover.ip;
  EXPECT_EQ(listedMiners(*port), expected) << "only the miners that answer as miners are listed";
  EXPECT_NE(agent.stderrText().find("Scan finished — discovered: 4,"), std::string::npos) << agent.stderrText();

  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_GE(farm.stats(faultyIps[i]).count("/api/v1/info"), 1u) << "the sweep asked the faulty miner";
  }
  // The oversized answer is refused as it starts, not downloaded: the miner could push only
  // what the socket buffers hold, and the agent never held it.
  const auto huge = farm.stats(faultyIps[6]);
  EXPECT_LT(huge.hugeBodyBytesSent, 64ull << 20) << "bytes of the 1 GiB answer taken by the agent";
#if !AGENT_ADDRESS_SANITIZER
  const long peak = peakResidentKiB(agent.pid());
  RecordProperty("peak_rss_kib", std::to_string(peak));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 150 * 1024) << "peak resident memory of the agent, KiB";
#endif

  // The miner moves: a new scan lists it once, at its new address.
  ASSERT_TRUE(farm.remove(mover.ip));
  const auto moved = farm.add({.ip = "127.40.0.31", .mac = mover.mac});
  const auto scan = call(*port, "POST", "/api/v1/scan");
  ASSERT_EQ(scan.status, 202) << scan.body;
  ASSERT_TRUE(agent.waitForCount("Scan finished — discovered: ", 2, 90s)) << agent.stderrText();
  expected[mover.mac] = moved.ip;
  EXPECT_EQ(listedMiners(*port), expected) << "the moved miner is listed once, at its new address";

  expectServing(*port, "after the faulty sweeps");
  stopCleanly(agent);
}

// ---- monitoring service ------------------------------------------------------------------

bool poolsOpen(const fakes::MockCloud& cloud) {
  return cloud.openStreams(CloudStreamKind::Control).size() == 1 && cloud.openStreams(CloudStreamKind::Api).size() == 3;
}

TEST(FaultMatrix, MonitoringServiceFaultsLeaveTheAgentServing) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80";
  constexpr auto kKey = "fault-matrix-key";
  fakes::MinerFarm farm;
  const auto miners = farm.addRange(fakes::RangeSpec{.first = "127.41.0.1", .count = 2, .mix = {.supported = 0, .managed = 1}, .agentKey = kKey});
  fakes::MockCloud cloud;
  proto::GetFarmASICsResponse farmList;
  farmList.set_success(true);
  for (const auto& m : miners) farmList.add_macs(m.mac);
  cloud.setFarmASICs(farmList);
  fakes::FaultProxy proxy({.target = cloud.address()});

  TempDir dir;
  AgentProcess agent({.workDir = dir.path(), .env = {{"SCAN_NETWORKS", "127.41.0.0/29"}, {"API_KEY", kKey}}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  const auto set = call(*port, "POST", "/api/v1/settings", {{"grpc_server", proxy.address()}});
  ASSERT_EQ(set.status, 200) << set.body;
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud); }, 30s)) << agent.stderrText();
  ASSERT_TRUE(agent.waitForCount("Scan finished — discovered: 2,", 1, 60s)) << agent.stderrText();
  const auto minersBefore = listedMiners(*port);
  ASSERT_EQ(minersBefore.size(), 2u);

  int requestSeq = 0;
  // A request the service relays to a miner through the agent's newest Control stream; sent
  // again on its successor when that stream closes before answering (the agent may still be
  // replacing its streams after a change).
  const auto relay = [&](std::chrono::milliseconds limit) -> int {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!cloud.waitFor([&] { return !cloud.openStreams(CloudStreamKind::Control).empty(); },
                         std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
        return 0;
      const auto open = cloud.openStreams(CloudStreamKind::Control);
      if (open.empty()) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto answer = cloud.controlRequest(
          open.back(), fakes::controlHttpRequest("fm" + std::to_string(++requestSeq), miners[0].mac, "GET", "/api/v1/summary"),
          left);
      if (answer) return answer->http_response().status_code();
    }
    return 0;
  };
  // Both pools are open again on streams made after the fault.
  const auto recovered = [&](std::size_t streamsBefore, std::chrono::milliseconds limit) {
    return cloud.waitFor([&] { return poolsOpen(cloud) && cloud.streams().size() >= streamsBefore + 4; }, limit);
  };
  ASSERT_EQ(relay(30s), 200);

  struct Row {
    const char* name;
    std::function<void()> inject;
    const char* logLine;  // what the agent says about it
    std::function<void()> heal;
  };
  const Row rows[] = {
      {"the service ends every stream", [&] { cloud.endAllStreams(); }, "Recv error", [] {}},
      {"the connection is reset mid-stream", [&] { proxy.resetAll(); }, "Recv error", [] {}},
      // Streams are made again over a slow link: registration and relaying still work.
      {"the service answers slowly",
       [&] {
         proxy.setDelay(250ms);
         cloud.endAllStreams();
       },
       "Recv error", [&] { proxy.setDelay(0ms); }},
      {"the service refuses new streams",
       [&] {
         cloud.refuseNewStreams(true);
         cloud.endAllStreams();
       },
       "Recv error", [&] { cloud.refuseNewStreams(false); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto streamsBefore = cloud.streams().size();
    const auto linesBefore = agent.countLines(row.logLine);
    row.inject();
    EXPECT_TRUE(agent.waitForCount(row.logLine, linesBefore + 1, 45s)) << agent.stderrText();
    expectServing(*port, std::string("while ") + row.name);
    EXPECT_EQ(listedMiners(*port), minersBefore) << "the miners stay listed";
    if (std::string_view(row.name) == "the service refuses new streams") {
      // With no way to the service, health turns to a warning once the grace period is over.
      EXPECT_TRUE(testsupport::eventually([&] { return call(*port, "GET", "/api/v1/health").status == 503; }));
      const auto health = call(*port, "GET", "/api/v1/health");
      EXPECT_EQ(health.body.value("message", ""), "Warning!!! Agent not connected to host");
      row.heal();
      EXPECT_TRUE(recovered(streamsBefore, 70s)) << agent.stderrText();
    } else {
      EXPECT_TRUE(recovered(streamsBefore, 45s)) << agent.stderrText();
      EXPECT_EQ(relay(30s), 200) << "a relayed request through the restored streams";
      row.heal();
    }
  }
  EXPECT_EQ(relay(30s), 200);
  EXPECT_EQ(call(*port, "GET", "/api/v1/health").status, 200);

  // Last, connections are refused outright: the agent reports a network problem and serves on.
  {
    SCOPED_TRACE("connections refused");
    const auto linesBefore = agent.countLines("DNS/Network error creating");
    proxy.stopListening();
    EXPECT_TRUE(agent.waitForCount("DNS/Network error creating", linesBefore + 1, 45s)) << agent.stderrText();
    expectServing(*port, "while connections are refused");
    EXPECT_EQ(listedMiners(*port), minersBefore);
    const auto health = call(*port, "GET", "/api/v1/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body.value("message", ""), "Warning!!! Agent not connected to host");
  }
  stopCleanly(agent);
}

// ---- settings file -----------------------------------------------------------------------

// A damaged settings file counts as absent: the agent starts on defaults and its environment,
// and writes a sound file in its place.
TEST(FaultMatrix, DamagedSettingsFileDoesNotStopTheAgent) {
  const std::string networks = "127.42.0.1/32";
  auto sealed = crypto::EncryptSettings(seedSettings("127.42.0.2/32", "node-seed"), kPassphrase);
  ASSERT_TRUE(sealed);
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  std::string flipped = *sealed;
  flipped[flipped.size() / 2] ^= 0x20;

  const struct {
    const char* name;
    std::string content;
  } rows[] = {
      {"truncated to half", sealed->substr(0, sealed->size() / 2)},
      {"cut inside the nonce", sealed->substr(0, 7)},
      {"random bytes", noise},
      {"one byte changed", flipped},
      {"empty", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    writeAll(dir.path() / "config.cfg", row.content);
    AgentProcess agent({.workDir = dir.path(), .env = {{"SCAN_NETWORKS", networks}}});
    const auto port = agent.waitForWebPort();
    ASSERT_TRUE(port) << agent.stderrText();
    EXPECT_TRUE(agent.waitForLine("Config loaded: networks=" + networks + ",", 1s)) << agent.stderrText();
    expectServing(*port, "after start");
    const auto settings = call(*port, "GET", "/api/v1/settings");
    EXPECT_EQ(settings.body["settings"].value("scan_networks", ""), networks);
    const auto reread = crypto::DecryptSettings(readAll(dir.path() / "config.cfg"), kPassphrase);
    ASSERT_TRUE(reread) << "the damaged file is replaced by a sound one";
    EXPECT_EQ(reread->ScanNetworks, networks);
    stopCleanly(agent);
  }
}

// A save that cannot be written answers 500 and leaves the old file whole; the agent runs on
// with the settings it had. The file system is made read-only or full in a mount namespace of
// the agent's own, so nothing outside it is touched.
TEST(FaultMatrix, FailedSaveKeepsTheOldFile) {
  if (::geteuid() != 0 || !AgentProcess::canUseMountNamespace()) GTEST_SKIP() << "needs root to mount a private tmpfs";
  const std::string networks = "127.42.0.3/32";
  const auto seed = seedSettings(networks, "node-seed");
  auto sealed = crypto::EncryptSettings(seed, kPassphrase);
  ASSERT_TRUE(sealed);

  const struct {
    const char* name;
    std::string setup;  // leaves the shell in the agent's folder, holding the old file
    const char* reason;
  } rows[] = {
      {"read-only file system",
       "mkdir -p data && mount -t tmpfs -o size=64k tmpfs data && cp seed.cfg data/config.cfg && "
       "mount -o remount,ro data && cd data",
       "Read-only file system"},
      {"disk full",
       "mkdir -p data && mount -t tmpfs -o size=16k tmpfs data && cp seed.cfg data/config.cfg && cd data && "
       "{ dd if=/dev/zero of=filler bs=1024 count=64 2>/dev/null; true; }",
       "No space left on device"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    writeAll(dir.path() / "seed.cfg", *sealed);
    fs::create_directories(dir.path() / "firmware");
    AgentProcess agent({.workDir = dir.path(),
                        .env = {{"SCAN_NETWORKS", networks}, {"FIRMWARE_CACHE_DIR", (dir.path() / "firmware").string()}},
                        .mountSetup = row.setup});
    const auto port = agent.waitForWebPort();
    ASSERT_TRUE(port) << agent.stderrText();
    // The agent's view of its folder, through its own mount namespace.
    const fs::path folder = fs::path("/proc") / std::to_string(agent.pid()) / "root" / dir.path().relative_path() / "data";
    ASSERT_EQ(readAll(folder / "config.cfg"), *sealed) << "the agent started from the old file";
    const auto before = call(*port, "GET", "/api/v1/settings");
    ASSERT_EQ(before.body["settings"].value("node_id", ""), "node-seed");

    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto saved = call(*port, "POST", "/api/v1/settings", {{"node_id", "node-new"}, {"api_key", "new-key"}});
      EXPECT_EQ(saved.status, 500) << saved.body;
      EXPECT_EQ(saved.body.value("error_code", ""), "settings_save_error") << saved.body;
      EXPECT_EQ(saved.body.value("code", 0), 10) << saved.body;
      const auto message = saved.body.value("message", "");
      EXPECT_NE(message.find("failed to write settings file"), std::string::npos) << message;
      EXPECT_NE(message.find(row.reason), std::string::npos) << message;
    }
    EXPECT_EQ(readAll(folder / "config.cfg"), *sealed) << "the old file is intact";
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
    left.erase("filler");
    EXPECT_EQ(left, std::set<std::string>{"config.cfg"}) << "no half-written file is left behind";
    const auto after = call(*port, "GET", "/api/v1/settings");
    EXPECT_EQ(after.body["settings"].value("node_id", ""), "node-seed") << "the settings in force are unchanged";
    expectServing(*port, "after the failed saves");
    stopCleanly(agent);
  }
}

// A kill at any moment of a save leaves either the old file or the new one, whole.
TEST(FaultMatrix, KillDuringSaveLeavesOldOrNewFile) {
  const std::string networks = "127.43.0.1/32";
  const auto seed = seedSettings(networks, "node-seed");
  TempDir dir;
  {
    auto sealed = crypto::EncryptSettings(seed, kPassphrase);
    ASSERT_TRUE(sealed);
    writeAll(dir.path() / "config.cfg", *sealed);
  }
  std::mutex mu;
  std::set<std::string> sent = {"node-seed"};  // every node id the file may hold

  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    AgentProcess agent({.workDir = dir.path(), .env = {{"SCAN_NETWORKS", networks}}});
    const auto port = agent.waitForWebPort();
    ASSERT_TRUE(port) << agent.stderrText();
    // The agent started from whatever the last kill left.
    const auto current = call(*port, "GET", "/api/v1/settings").body["settings"].value("node_id", "");
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(sent.count(current), 1u) << current;
    }

    // A few saves that complete, then a burst still in flight when the kill comes; the kill
    // lands a little later every round, from before the burst is read to well into it.
    for (int i = 0; i < round % 3; ++i) {
      const std::string id = "node-" + std::to_string(round) + "-done-" + std::to_string(i);
      {
        std::lock_guard lk(mu);
        sent.insert(id);
      }
      EXPECT_EQ(call(*port, "POST", "/api/v1/settings", {{"node_id", id}}).status, 200);
    }
    std::atomic<int> started{0};
    std::vector<std::thread> burst;
    for (int i = 0; i < 4; ++i) {
      const std::string id = "node-" + std::to_string(round) + "-burst-" + std::to_string(i);
      {
        std::lock_guard lk(mu);
        sent.insert(id);
      }
      burst.emplace_back([&, id, p = *port] {
        ++started;
        try {
          call(p, "POST", "/api/v1/settings", {{"node_id", id}});
        } catch (...) {  // the agent was killed under it
        }
      });
    }
    while (started.load() < 4) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(round * 600));  // where the kill lands, not a wait
    agent.signal(SIGKILL);
    const auto status = agent.waitForExit(20s);
    for (auto& t : burst) t.join();
    ASSERT_TRUE(status.has_value());

    const auto reread = crypto::DecryptSettings(readAll(dir.path() / "config.cfg"), kPassphrase);
    ASSERT_TRUE(reread) << "the file is whole after a kill";
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(sent.count(reread->NodeID), 1u) << reread->NodeID;
    }
    EXPECT_EQ(reread->ScanNetworks, networks);
    EXPECT_EQ(reread->ApiKey, seed.ApiKey);
    EXPECT_EQ(reread->ScanInterval, seed.ScanInterval);
  }
}

}  // namespace
}  // namespace talvane::testing
