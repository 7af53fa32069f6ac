// The set-key batch against simulated miners on 127.61.20.x port 80.
#include <algorithm>
#include <future>
#include <thread>
#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "core/settings.h"
#include "fakes/miner_farm.h"
#include "miners/asic_service.h"
#include "net/http_client.h"
#include "support/captured_log.h"
#include "support/eventually.h"

namespace talvane::miners {
namespace {

using fakes::ApiKey;
using fakes::Fault;
using fakes::FaultSpec;
using fakes::MinerSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

constexpr const char* kAgentKey = "agent-batch-key-61";
constexpr const char* kPassword = "rovan";  // the simulated miners' password
constexpr const char* kFarm = "farm-61";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Looks for the key by value and ignores the rest of the entry, so other keys on the miner do not
// affect the answer.
bool holdsKey(const std::vector<ApiKey>& keys, const std::string& key) {
  return std::any_of(keys.begin(), keys.end(), [&](const ApiKey& k) { return k.key == key; });
}

struct TelemetrySend {
  std::vector<std::string> macs;
  std::string farm;
  std::string key;
  std::vector<std::string> managedAtSend;  // the managed list as the send saw it
};

class KeyBatchTest : public ::testing::Test {
 protected:
  // Every batch needs a password to unlock miners, so it is set for all tests; the one about a
  // missing password clears it again.
  KeyBatchTest() { setPassword(kPassword); }

  void setPassword(const std::string& password) {
    Settings settings = store->GetConfig();
    settings.Password = password;
    store->UpdateConfig(settings);
  }
  // A miner the registry knows by its address.
  fakes::MinerHandle discovered(MinerSpec spec) {
    auto miner = farm.add(std::move(spec));
    // No build name is registered here, so a test that depends on the build relies on what the
    // miner itself answers.
    service.SaveDiscoveredASICs({DiscoveredASIC{.IP = miner.ip, .MAC = miner.mac}}, false);
    return miner;
  }
  void recordTelemetry() {
    service.setTelemetrySender([this](const std::vector<std::string>& macs, const std::string& farmHashID,
                                      const std::string& key) {
      std::lock_guard lock(mu);
      // The managed list is read from inside the callback, so the service must not hold a lock
      // that GetManagedMACs needs while it calls the sender.
      sends.push_back({macs, farmHashID, key, service.GetManagedMACs()});
    });
  }

  std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>(
      SettingsStoreOptions{.file = "unused.cfg"},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  fakes::MinerFarm farm;
  net::HttpClient http;
  // Declared after the store and the client because it keeps pointers to both.
  ASICService service{ASICServiceOptions{.http = &http, .settings = store.get(), .supportedBuildNames = {"zelmar"}}};
  std::mutex mu;
  std::vector<TelemetrySend> sends;
};

TEST_F(KeyBatchTest, EachMinerGetsTheCodeOfItsOutcome) {
  const auto good = discovered({.ip = "127.61.20.1"});
  const auto locked = discovered({.ip = "127.61.20.2", .locked = true});
  const auto refusesKey = discovered({.ip = "127.61.20.3"});
  // The fault covers only the key route. The unlock still works, so this miner fails one step
  // later than the locked one and gets a different code.
  farm.setFault(refusesKey.ip, FaultSpec{.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = "/api/v1/apikeys"});
  const std::string unknown = "02:61:00:00:20:99";
  recordTelemetry();

  testsupport::LogCapture log;
  const auto result = service.SetAPIKeys({unknown, locked.mac, good.mac, refusesKey.mac}, kAgentKey, "");
  EXPECT_EQ(result.requested, 4);
  EXPECT_THAT(result.results, ElementsAre(Pair(unknown, "error:asic_not_found"), Pair(locked.mac, "error:auth_failed"),
                                          Pair(good.mac, "success"), Pair(refusesKey.mac, "error:set_api_key_failed")));
  EXPECT_TRUE(holdsKey(farm.keys(good.ip), kAgentKey));
  // A failed unlock ends the work on that miner before any key is added.
  EXPECT_FALSE(holdsKey(farm.keys(locked.ip), kAgentKey));
  EXPECT_THAT(log.text(), HasSubstr("❌ setAPIKeyOnASIC auth failed for " + locked.mac +
                                    ": unlock failed with status 403 (incorrect password or ASIC is locked)"));
  EXPECT_THAT(log.text(), HasSubstr("❌ setAPIKeyOnASIC addAPIKey failed for " + refusesKey.mac +
                                    ": add API key failed with status 500"));
  // Without a farm nothing becomes managed and no telemetry is sent.
  EXPECT_FALSE(service.isManagedMAC(good.mac));
  // The recorder was installed before the batch, so an empty list means that no send took place,
  // not that nobody listened.
  EXPECT_TRUE(sends.empty());
  EXPECT_EQ(farm.stats(unknown).connections, 0u);
}

TEST_F(KeyBatchTest, WithAFarmOnlySupportedMinersThatAnswerTheirIdentityAreTakenIn) {
  const auto good = discovered({.ip = "127.61.21.1"});
  const auto unsupported = discovered({.ip = "127.61.21.2", .buildName = "stock"});
  const auto silent = discovered({.ip = "127.61.21.3"});
  // Only the identity route fails. The miner could still be unlocked, which makes the zero unlock
  // count below a real check.
  farm.setFault(silent.ip, FaultSpec{.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = "/api/v1/info"});
  // Its build is supported, so it passes the identity check and then fails at the unlock. That is
  // an error, whereas the two miners turned away earlier are reported as skipped.
  const auto locked = discovered({.ip = "127.61.21.4", .locked = true});
  recordTelemetry();

  testsupport::LogCapture log;
  // The request's spelling is kept as the key of the result; the registry gets upper case.
  const auto result = service.SetAPIKeys({lower(good.mac), unsupported.mac, silent.mac, locked.mac}, kAgentKey, kFarm);
  EXPECT_THAT(result.results,
              ElementsAre(Pair(lower(good.mac), "success"), Pair(unsupported.mac, "skipped:unsupported_firmware"),
                          Pair(silent.mac, "skipped:get_info_failed"), Pair(locked.mac, "error:auth_failed")));
  EXPECT_TRUE(service.isManagedMAC(good.mac));
  // Requested in lower case but registered under the miner's own spelling, and as the only entry:
  // neither skipped nor failed miners become managed.
  EXPECT_EQ(service.GetManagedMACs(), std::vector<std::string>{good.mac});
  EXPECT_THAT(log.text(), HasSubstr("Miner " + good.mac + " added to monitoring"));
  // Skipped miners are never unlocked.
  EXPECT_EQ(farm.stats(unsupported.ip).count("/api/v1/unlock"), 0u);
  EXPECT_EQ(farm.stats(silent.ip).count("/api/v1/unlock"), 0u);
  EXPECT_FALSE(holdsKey(farm.keys(unsupported.ip), kAgentKey));

  // The send ran before the batch returned, after the miner became managed.
  std::lock_guard lock(mu);
  // One send for the batch. It lists only the miner that was taken in, although four were
  // requested.
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].macs, std::vector<std::string>{good.mac});
  EXPECT_EQ(sends[0].farm, kFarm);
  EXPECT_EQ(sends[0].key, kAgentKey);
  EXPECT_EQ(sends[0].managedAtSend, std::vector<std::string>{good.mac});
}

TEST_F(KeyBatchTest, WithoutAFarmAnUnsupportedBuildStillGetsTheKey) {
  const auto unsupported = discovered({.ip = "127.61.22.1", .buildName = "stock"});
  const auto result = service.SetAPIKeys({unsupported.mac}, kAgentKey, "");
  EXPECT_THAT(result.results, ElementsAre(Pair(unsupported.mac, "success")));
  EXPECT_TRUE(holdsKey(farm.keys(unsupported.ip), kAgentKey));
  EXPECT_FALSE(service.isManagedMAC(unsupported.mac));
  // The identity is not even asked for without a farm, which is why the unsupported build does not
  // stand in the way.
  EXPECT_EQ(farm.stats(unsupported.ip).count("/api/v1/info"), 0u);
}

TEST_F(KeyBatchTest, ARepeatedMacCountsAsRequestedTwiceButHasOneResult) {
  const auto good = discovered({.ip = "127.61.23.1"});
  const auto result = service.SetAPIKeys({good.mac, good.mac}, kAgentKey, "");
  // requested counts the entries of the request, here 2, while the results are keyed by MAC and
  // collapse to 1. The two numbers need not match.
  EXPECT_EQ(result.requested, 2);
  EXPECT_THAT(result.results, ElementsAre(Pair(good.mac, "success")));
}

TEST_F(KeyBatchTest, WithoutAPasswordNoMinerIsContacted) {
  const auto good = discovered({.ip = "127.61.24.1"});
  setPassword("");
  // Checks the precondition: if the store supplied some other password for an empty setting, the
  // expectations below would test something else.
  ASSERT_TRUE(store->GetASICPassword().empty());
  const auto result = service.SetAPIKeys({good.mac}, kAgentKey, "");
  EXPECT_THAT(result.results, ElementsAre(Pair(good.mac, "error:password_required")));
  // The missing password is noticed before any connection is opened, not through a failed unlock.
  EXPECT_EQ(farm.stats(good.ip).connections, 0u);
}

// Every candidate is unlocked at the same time: with every miner holding its answer back, each
// one still receives its unlock while the batch runs. One miner after another would reach the
// second only once the first had timed out.
TEST_F(KeyBatchTest, EveryCandidateIsAskedAtOnce) {
  // A service of its own with a total limit of 5 s per miner, because every unlock in this test
  // hangs until that limit ends it.
  ASICService quick{ASICServiceOptions{.http = &http,
                                       .settings = store.get(),
                                       .supportedBuildNames = {"zelmar"},
                                       .minerTotal = std::chrono::seconds(5)}};
  std::vector<std::string> macs;
  std::vector<std::string> ips;
  for (int i = 1; i <= 24; ++i) {
    auto miner = farm.add({.ip = fmt::format("127.61.25.{}", i)});
    // Hang lets the request arrive and be counted but withholds the answer, so no miner can finish
    // early and make room for the next.
    farm.setFault(miner.ip, FaultSpec{.mode = Fault::Hang, .pathPrefix = "/api/v1/unlock"});
    quick.SaveDiscoveredASICs({DiscoveredASIC{.IP = miner.ip, .MAC = miner.mac}}, false);
    macs.push_back(miner.mac);
    ips.push_back(miner.ip);
  }
  std::promise<APIKeyBatchResult> done;
  // SetAPIKeys blocks until every miner has timed out, so it runs on its own thread while the test
  // watches the unlocks arrive.
  std::thread batch([&] { done.set_value(quick.SetAPIKeys(macs, kAgentKey, "")); });
  auto result = done.get_future();
  // One wait for all of them: one after another they would take 24 times the time limit.
  EXPECT_TRUE(testsupport::eventually([&] {
    // Holds only once all 24 miners have received exactly one unlock. The enclosing check is an
    // EXPECT because an ASSERT would return before the join, and destroying a joinable std::thread
    // terminates the program.
    return std::all_of(ips.begin(), ips.end(), [&](const std::string& ip) { return farm.stats(ip).count("/api/v1/unlock") == 1; });
  }));
  batch.join();
  // An unlock that times out gets the same code as a rejected one.
  for (const auto& [mac, resultCode] : result.get().results) EXPECT_EQ(resultCode, "error:auth_failed") << mac;
}

}  // namespace
}  // namespace talvane::miners
