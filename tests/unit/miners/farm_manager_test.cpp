// The farm manager against simulated miners on 127.61.x.y port 80 and the mock monitoring
// API's add-asics route; its periodic task runs on a manual clock.
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/settings.h"
#include "core/task_group.h"
#include "fakes/miner_farm.h"
#include "fakes/mock_farm_api.h"
#include "fakes/mock_monitoring_api.h"
#include "miners/farm_manager.h"
#include "net/http_client.h"
#include "support/captured_log.h"
#include "support/eventually.h"

namespace talvane::miners {
namespace {

using namespace std::chrono_literals;
using fakes::ApiKey;
using fakes::MinerSpec;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr const char* kAgentKey = "agent-farm-key-61";
constexpr const char* kPassword = "rovan";  // the simulated miners' password
constexpr const char* kFarm = "farm-61";

// The mock API's certificate must be trusted before the client that posts to it is made.
fakes::MockMonitoringApi& monitoringApi() {
  // The static is a pointer that is never deleted, so one server starts on first use and serves
  // every test of the process, with no shutdown order to get right at exit.
  static auto* api = [] {
    auto* made = new fakes::MockMonitoringApi({.host = "127.61.255.254", .port = 0});
    ::setenv("SSL_CERT_FILE", made->certFile().c_str(), 1);
    return made;
  }();
  return *api;
}

fakes::MockFarmApi& farmApi() {
  // Built on top of monitoringApi(), so calling either accessor first is fine. Two farm ids are
  // given: the one the managers are configured with and the one a removal request names for
  // itself.
  static auto* api = new fakes::MockFarmApi(monitoringApi(), {kFarm, "request-farm"});
  return *api;
}

// An environment the test changes while the manager runs.
class Environment {
 public:
  // nullopt erases the variable, which lookup() then reports as unset. An empty string would
  // instead be stored and reported as a value, so a test that means "not set" must pass nullopt.
  void set(const std::string& name, std::optional<std::string> value) {
    std::lock_guard lock(mu_);
    if (value) values_[name] = *value;
    else values_.erase(name);
  }
  // The returned function captures this and reads the map on every call. A manager therefore sees
  // changes made after it was created, and the Environment must outlive it.
  std::function<std::optional<std::string>(const std::string&)> lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      const auto it = values_.find(name);
      return it == values_.end() ? std::nullopt : std::optional(it->second);
    };
  }

 private:
  // Guards values_, which the test may write while the manager reads it from another thread.
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// What the fake link to the service was asked to remove.
struct RemovalCalls {
  std::mutex mu;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls;
  // The default is an accepted removal. A test that wants a refusal or an error replaces it before
  // the removal runs, because call() returns whatever is stored here at that moment.
  Result<FarmRemoval> answer = FarmRemoval{.success = true, .removedCount = 1, .message = "removed"};

  // The lambda captures this, so the function must not be called once the struct is gone. Each
  // call is recorded whole, MAC list and farm id, so tests can check both the grouping and the
  // spelling.
  RemoveFromFarmCall call() {
    return [this](const std::vector<std::string>& macs, const std::string& farm) -> Result<FarmRemoval> {
      std::lock_guard lock(mu);
      calls.emplace_back(macs, farm);
      return answer;
    };
  }
};

class FarmManagerTest : public ::testing::Test {
 protected:
  // Runs after all members are built, so the store exists. Reading the whole configuration,
  // changing two fields and writing it back keeps the other settings as they were.
  FarmManagerTest() {
    Settings settings = store->GetConfig();
    settings.ApiKey = kAgentKey;
    settings.Password = kPassword;
    store->UpdateConfig(settings);
  }

  // A manager with the environment and settings as they are now.
  std::unique_ptr<FarmManager> makeManager() {
    // The farm id and a fallback key are read while the manager is constructed, so a test must set
    // the environment and the settings first. The manual clock and the pool are the fixture's own,
    // which lets a test trigger a period and then wait for the work it started.
    return std::make_unique<FarmManager>(service, FarmManagerOptions{
                                                      .http = &http,
                                                      .httpsBase = [] { return monitoringApi().baseUrl(); },
                                                      .getenv = env.lookup(),
                                                      .clock = clock,
                                                      .pool = &pool,
                                                  });
  }
  // An empty string stands for no farm in the settings. It affects only managers made afterwards,
  // since the farm id is fixed at creation.
  void setFarmSetting(const std::string& farm) {
    Settings settings = store->GetConfig();
    settings.FarmHashID = farm;
    store->UpdateConfig(settings);
  }
  void setAgentKey(const std::string& key) {
    Settings settings = store->GetConfig();
    settings.ApiKey = key;
    store->UpdateConfig(settings);
  }
  // A miner known to the registry by its address.
  fakes::MinerHandle discovered(MinerSpec spec) {
    // The simulated miner starts first because its handle supplies the address and MAC. Saving
    // that pair is what later lets the service turn a MAC into an address, without a real scan.
    auto miner = farm.add(std::move(spec));
    service.SaveDiscoveredASICs({DiscoveredASIC{.IP = miner.ip, .MAC = miner.mac, .BuildName = "zelmar"}}, false);
    return miner;
  }

  // Members are built in the order they are declared, so this one must stay above http: obtaining
  // it sets SSL_CERT_FILE before the client is made.
  fakes::MockMonitoringApi& api = monitoringApi();
  fakes::MockFarmApi& farms = farmApi();
  Environment env;
  // The getenv stub answers "unset" to everything, so variables of the process that runs the tests
  // cannot leak into the settings through it.
  std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>(
      SettingsStoreOptions{.file = "unused.cfg"},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  fakes::MinerFarm farm;
  net::HttpClient http;
  // Holds plain pointers to http and the store, so it must be declared after both and is destroyed
  // before them.
  ASICService service{ASICServiceOptions{.http = &http, .settings = store.get(), .supportedBuildNames = {"zelmar"}}};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Declared last and so destroyed first, while the service, the client and the clock that its
  // tasks may use still exist.
  TaskGroup pool{{.name = "test-pool"}};
};

// ---- the report of managed miners ------------------------------------------------------

TEST_F(FarmManagerTest, AutoAddPostsTheManagedMinersAndAcceptsOnly200And201) {
  env.set("FARM_HASH_ID", kFarm);
  service.AddManagedMAC("02:61:00:00:00:01", "127.61.0.1");
  // Managed through the other entry point. The report must cover both kinds, which is why two
  // ASICs and both MACs are expected below.
  service.AddHasKeyMAC("02:61:00:00:00:02", "127.61.0.2");
  auto manager = makeManager();

  struct Case {
    int status;
    std::string error;  // "" for success
  };
  // 204 belongs to the 2xx class and still has to fail, so a check for "any 2xx" would break the
  // third row.
  for (const Case& c : {Case{200, ""}, Case{201, ""}, Case{204, "server returned status 204"},
                        Case{500, "server returned status 500"}}) {
    SCOPED_TRACE(c.status);
    farms.setAnswer(c.status);
    // The mock lives as long as the process and remembers calls of earlier rows and tests, so only
    // the difference from this count means anything.
    const std::size_t before = farms.calls().size();
    // A new capture for each row, otherwise the success line of the 200 row would still be there
    // when the 500 row checks that it is absent.
    testsupport::LogCapture log;
    const auto added = manager->AutoAddASICsToFarm();
    if (c.error.empty()) {
      EXPECT_TRUE(added) << added.error().message;
      EXPECT_THAT(log.text(), HasSubstr("✅ Successfully added 2 ASICs to farm farm-61"));
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().message, c.error);
      EXPECT_THAT(log.text(), Not(HasSubstr("Successfully added")));
    }
    // Written before the outcome is known, so it is expected for failures too.
    EXPECT_THAT(log.text(), HasSubstr("🔧 Auto-adding 2 ASICs to farm farm-61"));
    const auto calls = farms.calls();
    // Exactly one request even when the server answers 500: a failed report is not retried within
    // the same call.
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.farmId, kFarm);
    EXPECT_THAT(call.macs, UnorderedElementsAre("02:61:00:00:00:01", "02:61:00:00:00:02"));
    EXPECT_EQ(nlohmann::json::parse(call.body).size(), 1u) << call.body;  // "macs" only
    EXPECT_EQ(call.authorization, std::string("Bearer ") + kAgentKey);
    EXPECT_EQ(call.contentType, "application/json");
  }
}

TEST_F(FarmManagerTest, AutoAddHasNothingToDoWithoutAFarmOrWithoutManagedMiners) {
  struct Case {
    std::string name;
    std::optional<std::string> envFarm;
    bool managed;
    std::string line;
  };
  const Case cases[] = {
      {"no farm", std::nullopt, true, "⚠️ FARM_HASH_ID not set, skipping auto-add to farm"},
      {"no managed miners", kFarm, false, "ℹ️ No managed ASICs to add to farm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("FARM_HASH_ID", c.envFarm);
    // The registry is shared by the rows, so without this the miner added by the first row would
    // still be managed in the "no managed miners" row.
    service.ClearAllMiners();
    if (c.managed) service.AddManagedMAC("02:61:00:00:01:01", "127.61.1.1");
    auto manager = makeManager();
    const std::size_t before = farms.calls().size();
    testsupport::LogCapture log;
    // Having nothing to report counts as success, not as an error; only the log line tells the two
    // reasons apart.
    EXPECT_TRUE(manager->AutoAddASICsToFarm());
    EXPECT_THAT(log.text(), HasSubstr(c.line));
    EXPECT_EQ(farms.calls().size(), before);
  }
}

TEST_F(FarmManagerTest, AutoAddUsesTheAgentKeySettingOfTheMomentAndTheKeyReadAtCreationWhenItIsEmpty) {
  env.set("FARM_HASH_ID", kFarm);
  service.AddManagedMAC("02:61:00:00:02:01", "127.61.2.1");
  farms.setAnswer(200);
  auto manager = makeManager();  // reads kAgentKey
  // The order of the pairs matters. After "rotated-key" has been used, an empty setting must give
  // kAgentKey, which shows that the fallback is the key read at creation and not the last one
  // sent.
  for (const auto& [setting, expected] : {std::pair<std::string, std::string>{"rotated-key", "rotated-key"},
                                          std::pair<std::string, std::string>{"", kAgentKey}}) {
    SCOPED_TRACE(setting);
    setAgentKey(setting);
    ASSERT_TRUE(manager->AutoAddASICsToFarm());
    EXPECT_EQ(farms.calls().back().authorization, "Bearer " + expected);
  }
}

// ---- the periodic task -----------------------------------------------------------------

TEST_F(FarmManagerTest, PeriodicAutoAddRunsOnlyWhileTheFarmIsInTheEnvironment) {
  service.AddManagedMAC("02:61:00:00:03:01", "127.61.3.1");
  farms.setAnswer(200);
  // A row describes the environment at two moments, when the manager is created and when the
  // period ends, with the farm setting in between. posts says whether the tick should reach the
  // mock.
  struct Case {
    std::string name;
    std::optional<std::string> envAtCreation;
    std::string setting;
    std::optional<std::string> envAtTick;
    bool posts;
  };
  const Case cases[] = {
      {"environment throughout", kFarm, "", kFarm, true},
      {"setting only", std::nullopt, kFarm, std::nullopt, false},
      // The farm id is fixed at creation; the environment only switches the report on.
      {"setting, environment appears later", std::nullopt, kFarm, "other", true},
      {"environment gone by the tick", kFarm, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("FARM_HASH_ID", c.envAtCreation);
    setFarmSetting(c.setting);
    auto manager = makeManager();
    testsupport::LogCapture log;
    manager->startFarmManagement();
    // The line appears only when the environment held a farm at creation; a farm known from the
    // settings alone does not produce it.
    EXPECT_EQ(log.text().find("Farm auto-add enabled") != std::string::npos, c.envAtCreation.has_value());
    // Changed after the start and before the first tick, so the rows show that the variable is
    // looked up again at each run.
    env.set("FARM_HASH_ID", c.envAtTick);
    const std::size_t before = farms.calls().size();

    // The period is 120 s: 119 s must give no run, and the one further second below completes it.
    clock->advance(119s);  // nothing at start, nothing before the first period
    EXPECT_EQ(manager->runs(), 0u);
    clock->advance(1s);
    // A run is counted even in the rows that post nothing, so the task keeps ticking and decides
    // anew each time. It is an ASSERT because the checks on calls say nothing if no run took
    // place.
    ASSERT_EQ(manager->runs(), 1u);
    // The report is made on the pool, not inside advance(), so the mock's calls may only be
    // counted once the pool is idle.
    ASSERT_TRUE(pool.waitFor(testsupport::kWaitLimit));
    if (c.posts) {
      ASSERT_EQ(farms.calls().size(), before + 1);
      // In the third row the environment says "other" by now, yet the report still has to name the
      // farm taken from the settings at creation.
      EXPECT_EQ(farms.calls().back().farmId, kFarm);
    } else {
      EXPECT_EQ(farms.calls().size(), before);
    }
    // Another full period, 240 s in total, shows that the task repeats rather than firing once.
    clock->advance(120s);
    EXPECT_EQ(manager->runs(), 2u);
    ASSERT_TRUE(pool.waitFor(testsupport::kWaitLimit));
    // All rows share one clock, so the task is ended before the next row starts its own and
    // advances the time again.
    EXPECT_TRUE(manager->stop());
  }
}

TEST_F(FarmManagerTest, AFailedPeriodicReportIsLogged) {
  env.set("FARM_HASH_ID", kFarm);
  service.AddManagedMAC("02:61:00:00:04:01", "127.61.4.1");
  // A status the manager rejects. The periodic task has no caller to hand the error to, so the log
  // is the only place it can show up.
  farms.setAnswer(204);
  auto manager = makeManager();
  testsupport::LogCapture log;
  manager->startFarmManagement();
  clock->advance(120s);
  ASSERT_TRUE(pool.waitFor(testsupport::kWaitLimit));
  EXPECT_THAT(log.text(), HasSubstr("Could not auto-add miners to farm: server returned status 204"));
  // The mock outlives this test, so the accepting answer is put back for whichever test uses it
  // next.
  farms.setAnswer(200);
}

TEST_F(FarmManagerTest, StopEndsAReportThatIsStillWaitingForTheService) {
  env.set("FARM_HASH_ID", kFarm);
  service.AddManagedMAC("02:61:00:00:05:01", "127.61.5.1");
  // The mock holds its answer back for 20 s, long enough for stop() to meet a request in flight.
  farms.setAnswer(200, 20s);
  auto manager = makeManager();
  testsupport::LogCapture log;
  manager->startFarmManagement();
  const std::size_t before = farms.calls().size();
  clock->advance(120s);
  // Waits until the request has reached the mock. Stopping earlier could end the task before it
  // sent anything, and the cancellation would not be tested.
  ASSERT_TRUE(farms.waitForCalls(before + 1));
  EXPECT_TRUE(manager->stop());  // cancels the request instead of waiting for the answer
  // A cancelled request surfaces as a failed send. The line is already there when stop() returns,
  // so stop() has waited for the report to finish its error path.
  EXPECT_THAT(log.text(), HasSubstr("Could not auto-add miners to farm: failed to send request: "));
  farms.setAnswer(200);
}

// ---- removal from management -----------------------------------------------------------

// Counts the idle scans a removal asks for.
struct ScanTriggers {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;

  std::function<void()> trigger() {
    // Captures this, so a ScanTriggers must outlive any trigger still on its way. The count is
    // raised under the lock so that waitFor() cannot miss a notification.
    return [this] {
      std::lock_guard lock(mu);
      ++count;
      cv.notify_all();
    };
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    // Waits for exactly n, not for at least n: a surplus trigger that arrives before the count is
    // looked at makes the wait run out and the test fail.
    return cv.wait_for(lock, testsupport::kWaitLimit, [&] { return count == n; });
  }
};

std::string lowerUnderscored(std::string mac) {
  // Turns "02:61:AB" into "02_61_ab". The cast to unsigned char is needed because std::tolower is
  // undefined for negative values.
  for (auto& ch : mac) ch = ch == ':' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return mac;
}

TEST_F(FarmManagerTest, RemovalTakesMinersOffTheFarmThenOffTheManagedList) {
  const auto known = discovered({.ip = "127.61.6.1"});
  // Never discovered, so the registry has no address for it and its key cannot be deleted on the
  // device.
  const std::string unknown = "02:61:00:00:06:99";
  // A request may name a miner in any spelling; the farm hears each miner once, as it keys them.
  const std::string spelled = " " + lowerUnderscored(known.mac);
  struct Case {
    std::string name;
    std::string managerFarm;  // FARM_HASH_ID at creation
    std::string requestFarm;
    std::string farmCalled;
  };
  const Case cases[] = {
      {"request farm wins", kFarm, "request-farm", "request-farm"},
      {"manager farm", kFarm, "", kFarm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("FARM_HASH_ID", c.managerFarm);
    auto manager = makeManager();
    RemovalCalls removals;
    // The manager gets a provider rather than the call itself, so the link is fetched when it is
    // needed and can be absent at one time and present at another.
    manager->setStreamManager([&]() -> RemoveFromFarmCall { return removals.call(); });
    ScanTriggers scans;
    manager->setIdleScanTrigger(scans.trigger());
    // Added again in every row, because the removal of the previous row took both miners off the
    // managed list.
    service.AddManagedMAC(known.mac, known.ip);
    service.AddManagedMAC(unknown, "");

    testsupport::LogCapture log;
    // Three entries for two miners: the known one in two spellings, with the unknown one between
    // them.
    const auto removed = manager->RemoveASICsFromManagement({spelled, unknown, known.mac}, c.requestFarm);
    ASSERT_TRUE(removed) << removed.error().message;
    // Results keep the spelling of the request and one entry per item, so the known miner is
    // listed twice here although the farm heard of it once.
    EXPECT_EQ(removed->Success, (std::vector<std::string>{spelled, known.mac}));
    // Skipped means only that no address was found for deleting the key. The miner still leaves
    // the farm and the managed list, as the check on isManagedMAC(unknown) shows.
    EXPECT_EQ(removed->Skipped, std::vector<std::string>{unknown});
    EXPECT_TRUE(removed->Failed.empty());
    EXPECT_TRUE(removed->farmUnchanged.empty());
    EXPECT_FALSE(service.isManagedMAC(known.mac));
    EXPECT_FALSE(service.isManagedMAC(unknown));
    ASSERT_EQ(removals.calls.size(), 1u);
    // One call carries the whole batch. The spelled form and known.mac fold into a single entry,
    // placed where the miner was first mentioned, so three requested items become two.
    EXPECT_EQ(removals.calls[0].first, (std::vector<std::string>{known.mac, unknown}));
    EXPECT_EQ(removals.calls[0].second, c.farmCalled);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("🗑️ Removing 3 ASICs from management"));
    EXPECT_THAT(text, HasSubstr("✅ gRPC RemoveASICsFromFarm: removed 1, message: removed"));
    EXPECT_THAT(text, HasSubstr("⚠️ IP not found for MAC " + unknown + ", skipping"));
    EXPECT_THAT(text, HasSubstr("🔄 Removed " + spelled + " from managed list (gRPC notified)"));
    EXPECT_THAT(text, HasSubstr("🔄 Removed " + unknown + " from managed list (gRPC notified)"));
    // The totals count request entries, not miners: two spellings succeeded and one entry was
    // skipped, which adds up to the three announced at the start.
    EXPECT_THAT(text, HasSubstr("✅ Remove complete: 2 success, 1 skipped, 0 failed"));
    // One scan for the whole removal, not one per miner. The trigger may come from another thread,
    // hence the wait.
    EXPECT_TRUE(scans.waitFor(1));
    // scans and removals are local to the loop body, so background work is finished before they go
    // out of scope.
    ASSERT_TRUE(pool.waitFor(testsupport::kWaitLimit));
  }
}

// The scan takes the managed list from the farm's: a miner dropped only here would be managed
// again a moment later, so a removal the farm did not take changes nothing and says so.
TEST_F(FarmManagerTest, ARemovalTheFarmDidNotTakeChangesNothingAndSaysWhy) {
  const auto known = discovered({.ip = "127.61.6.2"});
  const std::string unknown = "02:61:00:00:06:98";
  // called tells whether the link was reached at all, reason is what the caller gets for each MAC,
  // and line is what the log shows.
  struct Case {
    std::string name;
    std::string managerFarm;
    bool link;
    Result<FarmRemoval> answer;
    bool called;
    std::string reason;
    std::string line;
  };
  // The first two rows fail before any call, one for want of a farm and one for want of a link. In
  // the last row a default FarmRemoval is a refusal with an empty message: the reason then drops
  // its colon, while the log line keeps it.
  const Case cases[] = {
      {"no farm", "", true, FarmRemoval{.success = true}, false,
       "no farm id in the request and FARM_HASH_ID is not set",
       "⚠️ No farm_hash_id (neither in request nor FARM_HASH_ID env), skipping gRPC RemoveASICsFromFarm — записи в БД "
       "мониторинга не удалятся"},
      {"no link", kFarm, false, FarmRemoval{.success = true}, false, "no link to the monitoring service",
       "⚠️ StreamManager not set, cannot remove ASICs from farm via gRPC"},
      {"call fails", kFarm, true, tl::unexpected(Error{"stream down"}), true, "stream down",
       "⚠️ gRPC RemoveASICsFromFarm failed: stream down"},
      {"refused", kFarm, true, FarmRemoval{.success = false, .message = "farm is locked"}, true,
       "the monitoring service refused the removal: farm is locked", "⚠️ gRPC RemoveASICsFromFarm refused: farm is locked"},
      {"refused in silence", kFarm, true, FarmRemoval{}, true, "the monitoring service refused the removal",
       "⚠️ gRPC RemoveASICsFromFarm refused: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty farm in the table becomes an erased variable, not a variable set to an empty
    // string.
    env.set("FARM_HASH_ID", c.managerFarm.empty() ? std::nullopt : std::optional(c.managerFarm));
    auto manager = makeManager();
    RemovalCalls removals;
    removals.answer = c.answer;
    // An empty function stands for a missing link, so the manager has to test what the provider
    // returns before calling it.
    manager->setStreamManager([&]() -> RemoveFromFarmCall { return c.link ? removals.call() : RemoveFromFarmCall{}; });
    ScanTriggers scans;
    manager->setIdleScanTrigger(scans.trigger());
    service.AddManagedMAC(known.mac, known.ip);
    service.AddManagedMAC(unknown, "");

    testsupport::LogCapture log;
    const auto removed = manager->RemoveASICsFromManagement({known.mac, unknown}, "");
    // The farm's refusal is not an error of the call itself: the result holds a value, and the
    // failure is reported per MAC and in farmUnchanged.
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_TRUE(removed->Success.empty());
    EXPECT_TRUE(removed->Skipped.empty());
    // The unknown miner is listed as failed too, not as skipped, because the farm step comes first
    // and ends the removal before any address is looked up.
    EXPECT_EQ(removed->Failed, (std::map<std::string, std::string>{{known.mac, c.reason}, {unknown, c.reason}}));
    EXPECT_EQ(removed->farmUnchanged, c.reason);
    EXPECT_TRUE(service.isManagedMAC(known.mac));
    EXPECT_TRUE(service.isManagedMAC(unknown));
    EXPECT_EQ(removals.calls.size(), c.called ? 1u : 0u);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr(c.line));
    EXPECT_THAT(text, HasSubstr("❌ Remove failed, farm not changed, 2 ASICs stay managed: " + c.reason));
    EXPECT_THAT(text, Not(HasSubstr("from managed list")));
    EXPECT_THAT(text, Not(HasSubstr("Remove complete")));
    // Emptying the pool first makes the zero below meaningful, since a trigger still queued there
    // could otherwise arrive after the count was read.
    ASSERT_TRUE(pool.waitFor(testsupport::kWaitLimit));
    std::lock_guard lock(scans.mu);
    EXPECT_EQ(scans.count, 0);  // nothing changed, nothing to find again
  }
}

TEST_F(FarmManagerTest, RemovingNothingIsAnError) {
  auto manager = makeManager();
  // A farm is given, so the error can only come from the empty list. Unlike a refusal by the farm,
  // this fails the call itself.
  const auto removed = manager->RemoveASICsFromManagement({}, kFarm);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "no MAC addresses provided");
}

// ---- key deletion ----------------------------------------------------------------------

TEST_F(FarmManagerTest, KeyDeletionTreatsAKeyThatIsAlreadyGoneAsSuccess) {
  struct Case {
    std::string name;
    MinerSpec spec;
    std::string error;  // "" for success
    std::string line;
  };
  const std::vector<ApiKey> ours = {{kAgentKey, "added_by_tarko_monitoring_tool"}};
  // Rows without apiKeys make the miner answer as if the key were missing. A 404 is then enough
  // for success, but a 422 counts only when its body says "does not exist" or "not found"; "key is
  // malformed" stays an error.
  const Case cases[] = {
      {"deleted", {.ip = "127.61.7.1", .apiKeys = ours}, "", "✅ API key deleted from ASIC "},
      {"404", {.ip = "127.61.7.2", .deleteMissingStatus = 404}, "", "— already removed, treating as success"},
      {"422 does not exist",
       {.ip = "127.61.7.3", .deleteMissingStatus = 422, .deleteMissingError = "API key does not exist"}, "",
       R"(— treating as success (status 422, body: {"error":"API key does not exist"}))"},
      {"422 not found", {.ip = "127.61.7.4", .deleteMissingStatus = 422, .deleteMissingError = "key not found"}, "",
       "— treating as success (status 422"},
      {"422 other", {.ip = "127.61.7.5", .deleteMissingStatus = 422, .deleteMissingError = "key is malformed"},
       R"(server returned status 422: {"error":"key is malformed"})", R"(: status 422, body: {"error":"key is malformed"})"},
      {"locked", {.ip = "127.61.7.6", .apiKeys = ours, .locked = true},
       "failed to unlock ASIC: unlock failed with status 403", "❌ Unlock failed for ASIC "},
  };
  auto manager = makeManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto miner = discovered(c.spec);
    testsupport::LogCapture log;
    const auto cleared = manager->clearAPIKeyFromASIC(miner.mac);
    if (c.error.empty()) {
      EXPECT_TRUE(cleared) << cleared.error().message;
    } else {
      ASSERT_FALSE(cleared);
      EXPECT_EQ(cleared.error().message, c.error);
    }
    EXPECT_THAT(log.text(), HasSubstr(c.line));
    EXPECT_THAT(log.text(), HasSubstr(fmt::format("🔑 Clearing API key from ASIC {} (IP: {})", miner.mac, miner.ip)));
    const auto stats = farm.stats(miner.ip);
    // A locked miner gives out no token, so there is no delete request to inspect and its key is
    // still in place; the checks below apply only to the other rows.
    if (c.spec.locked) continue;
    const auto* request = stats.last("/api/v1/apikeys/delete");
    ASSERT_NE(request, nullptr);
    // Compares the whole body, so any additional field would fail the test as well.
    EXPECT_EQ(nlohmann::json::parse(request->body), nlohmann::json({{"key", kAgentKey}}));
    EXPECT_EQ(request->header("Content-Type"), "application/json");
    EXPECT_THAT(request->header("Authorization"), HasSubstr("Bearer "));
    // Nothing the agent's key is not is ever deleted, and the miner no longer has ours.
    EXPECT_TRUE(farm.keys(miner.ip).empty());
  }
}

// The manager's own 30 s client still reads no more of a miner than the miner profile allows.
TEST_F(FarmManagerTest, KeyDeletionStopsReadingAMinerThatAnswersWithoutEnd) {
  // 1 GiB, far more than the manager may read, so a client that read to the end would be noticed.
  constexpr std::uint64_t kOffered = std::uint64_t{1} << 30;
  auto manager = makeManager();
  const std::vector<ApiKey> ours = {{kAgentKey, "added_by_tarko_monitoring_tool"}};
  struct Case {
    std::string ip;
    std::string path;
    std::string prefix;
  };
  // The endless body is served once for the unlock and once for the delete. The error prefix shows
  // which of the two steps gave up.
  for (const Case& c : {Case{"127.61.7.21", "/api/v1/unlock", "failed to unlock ASIC: "},
                        Case{"127.61.7.22", "/api/v1/apikeys/delete", "failed to send request: "}}) {
    SCOPED_TRACE(c.path);
    const auto miner = discovered({.ip = c.ip, .apiKeys = ours});
    farm.setFault(miner.ip, {.mode = fakes::Fault::HugeBody, .pathPrefix = c.path, .bodyBytes = kOffered});
    const auto cleared = manager->clearAPIKeyFromASIC(miner.mac);
    ASSERT_FALSE(cleared);
    EXPECT_THAT(cleared.error().message, ::testing::StartsWith(c.prefix));
    EXPECT_THAT(cleared.error().message, HasSubstr(fmt::format("exceeds the limit of {} bytes", kMinerAnswerLimit)));
    // The bound is 64 MiB, a sixteenth of the offer. It is looser than the read limit because the
    // miner can push bytes into socket buffers that the client never reads.
    EXPECT_LT(farm.stats(miner.ip).hugeBodyBytesSent, kOffered / 16);
  }
}

TEST_F(FarmManagerTest, KeyDeletionFailsBeforeAnyCallWithoutAnAddressOrAKey) {
  const auto miner = discovered({.ip = "127.61.8.1"});
  // Cleared before the manager is made, so there is neither a current key nor one remembered from
  // creation to fall back on.
  setAgentKey("");
  auto manager = std::make_unique<FarmManager>(service, FarmManagerOptions{.http = &http, .getenv = env.lookup()});

  struct Case {
    std::string name;
    std::function<Result<>()> call;
    std::string error;
  };
  // The key is empty in all three rows, yet the last two report a missing address, so the address
  // is checked before the key. Only the first row, whose miner has an address, gets as far as the
  // key error.
  const Case cases[] = {
      {"empty key", [&] { return manager->clearAPIKeyFromASIC(miner.mac); },
       "API key is empty in config, cannot delete from ASIC " + miner.mac},
      {"unknown MAC", [&] { return manager->clearAPIKeyFromASIC("02:61:00:00:08:99"); },
       "IP not found for MAC 02:61:00:00:08:99"},
      {"no address", [&] { return manager->clearAPIKeyFromASICByIP(miner.mac, ""); },
       "IP not provided for MAC " + miner.mac},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cleared = c.call();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message, c.error);
  }
  // Counts connections rather than requests: the miner was not even dialled.
  EXPECT_EQ(farm.stats(miner.ip).connections, 0u);
}

TEST_F(FarmManagerTest, TheManagersOwnUnlockReportsOnlyTheStatus) {
  // Added to the farm without registering them, because unlockASIC takes an address and needs no
  // lookup by MAC.
  const auto locked = farm.add({.ip = "127.61.9.1", .locked = true});
  const auto needsAuth = farm.add({.ip = "127.61.9.2", .unlockNeedsAuth = true});
  const auto good = farm.add({.ip = "127.61.9.3"});
  auto manager = makeManager();
  // The message holds the status and nothing of the miner's answer; 403 for a locked miner and 401
  // for one that wants authentication differ only in the number.
  EXPECT_EQ(manager->unlockASIC(locked.ip, kPassword).error().message, "unlock failed with status 403");
  EXPECT_EQ(manager->unlockASIC(needsAuth.ip, kPassword).error().message, "unlock failed with status 401");
  const auto token = manager->unlockASIC(good.ip, kPassword);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_FALSE(token->empty());
}

}  // namespace
}  // namespace talvane::miners
