// The scan scheduler against simulated miners on 127.83.x.y port 80, with a fake cloud link
// and a fake browser push hub.
#include "miners/scan_manager.h"

#include <algorithm>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/settings.h"
#include "core/task_group.h"
#include "fakes/miner_farm.h"
#include "net/http_client.h"
#include "support/captured_log.h"


namespace talvane::miners {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Used both as the key given to the scheduler and as the one preset on simulated miners, so a
// miner holding it passes the check.
constexpr const char* kAgentKey = "agent-test-key";

// Gives the same answer, a list or a failure, to every farm query and counts the requests to
// reregister. The counters are atomic because scans run on other threads than the test that reads
// them; the answer is const and needs no lock.
class FakeFarmLink : public FarmLink {
 public:
  explicit FakeFarmLink(Result<std::vector<std::string>> answer) : answer_(std::move(answer)) {}
  Result<std::vector<std::string>> GetFarmASICs() override { return answer_; }
  void ReregisterControlStream() override { control.fetch_add(1); }
  void ReregisterAllStreams() override { all.fetch_add(1); }

  std::atomic<int> control{0};
  std::atomic<int> all{0};

 private:
  const Result<std::vector<std::string>> answer_;
};

// Keeps a copy of every table pushed to it. Pushes come from the scan's side while the test waits,
// so the list is touched only under the mutex.
class RecordingSink : public MinerTableSink {
 public:
  void BroadcastMiners(const std::vector<MinerData>& rows) override {
    std::lock_guard lock(mutex_);
    pushes_.push_back(rows);
    changed_.notify_all();
  }
  bool waitForPushes(std::size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    // The predicate looks at the total since the last `clear()`, so a push that came before the
    // wait counts too. Returns false once the limit has passed without enough pushes.
    return changed_.wait_for(lock, limit, [&] { return pushes_.size() >= n; });
  }
  std::vector<std::vector<MinerData>> pushes() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the test can inspect the tables after the lock is released.
    return pushes_;
  }
  // Needed between the cases of a table test: a push left from the case before would satisfy the
  // next `waitForPushes(1)` at once.
  void clear() {
    std::lock_guard lock(mutex_);
    pushes_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<MinerData>> pushes_;
};

// What the open log capture holds so far, read while it goes on, so a test can wait for a
// log line before acting.
std::string capturedSoFar() {
  const auto& capture = talvane::testsupport::detail::openCapture();
  return capture ? capture->text() : std::string();
}

// Polls in real time, whatever the manual clock shows. It searches the whole capture, so a line
// logged before the call counts as well.
bool waitForLog(std::string_view text, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (capturedSoFar().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t occurrences(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Wires the real service and scheduler to the simulated farm, sink and link. A test first fills
// `settings`, `env` and `link`, then calls `start()` to build the objects, then `startScheduler()`
// or `runLoop()` to begin scanning, and at last `stopAndReadLog()`. Table tests repeat this from
// `start()` on, with the same farm.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.ScanInterval = 3600;
    settings.Password = "rovan";
    settings.MaxParallelDiscoveryIP = "400";
  }

  // Also runs after a fatal assertion, when a scan or the loop thread may still be active. A
  // joinable thread that is destroyed ends the whole program. Reading the log closes a capture the
  // test left open, so that it does not reach into the next test.
  void TearDown() override {
    stop();
    if (capturing) talvane::testsupport::capturedLog();
  }

  // Builds the scheduler. Its ticks and triggers are timed by the manual clock unless
  // `ownTimers` (then RunBackground times them in real time).
  void start(std::optional<std::chrono::milliseconds> interval = std::nullopt, bool ownTimers = false) {
    // The scheduler reads the store, not `settings`, so later edits of `settings` have no effect
    // until they are passed to `UpdateConfig` again.
    store->UpdateConfig(settings);
    // Replaces the service of an earlier case. The old scheduler refers to that service, so
    // `stop()` must have destroyed it before `start()` is called again.
    service = std::make_unique<ASICService>(
        ASICServiceOptions{.http = &http, .settings = store.get(), .supportedBuildNames = {"zelmar"}});
    // The scheduler sees only the variables in `env`, never those of the process, so the machine
    // running the tests cannot change the outcome. A null clock makes it use its own timers.
    manager = std::make_unique<ScanManager>(
        *service, ScanManagerOptions{.interval = interval,
                                     .getenv = [this](const std::string& name) -> std::optional<std::string> {
                                       auto it = env.find(name);
                                       if (it == env.end()) return std::nullopt;
                                       return it->second;
                                     },
                                     .clock = ownTimers ? nullptr : clock,
                                     .pool = &pool});
    // Without a link none is set, which is how the tests get a scheduler that has no cloud
    // connection.
    if (link) manager->setStreamManager(link);
    manager->setWSManager(&sink);
  }

  void runLoop() {
    talvane::testsupport::captureLog();
    capturing = true;
    // `RunBackground` blocks until its context is cancelled or it finds nothing to scan, so it
    // needs a thread of its own.
    loop = std::thread([this] { manager->RunBackground(loopCtx); });
  }

  // Starts the scheduler on the manual clock, from the test's thread.
  bool startScheduler() {
    // Opened before the scheduler starts, so the first lines it logs are captured too.
    talvane::testsupport::captureLog();
    capturing = true;
    return manager->start();
  }

  // A trigger is taken on the clock's thread: here, the test's.
  std::int32_t trigger(std::int32_t (ScanManager::*kind)()) {
    // The call only queues the request and returns the ID of the current scan. `runDue()` then
    // lets the scheduler act on it; without that the request would stay queued. `get()` is needed
    // because `unique_ptr` has no `->*` operator.
    const std::int32_t current = (manager.get()->*kind)();
    clock->runDue();
    return current;
  }

  // Stops the loop and destroys the scheduler, which cancels and waits for its scans.
  void stop() {
    // Cancelling comes before the join, since the loop returns only when its context ends. Calling
    // this twice is harmless, as `TearDown` does after `stopAndReadLog()`. The context stays
    // cancelled, so cases that start again assign a new one.
    loopCtx.cancel();
    if (loop.joinable()) loop.join();
    if (manager) manager->stop();
    manager.reset();
  }

  // Waits up to 2000 × 5 ms = 10 s. A push alone does not prove that the scan has ended, so tests
  // that go on to a tick or read the totals wait here as well.
  bool waitUntilIdle() {
    for (int i = 0; i < 2000; ++i) {
      if (!manager->Status().running) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string stopAndReadLog() {
    // Stopping first makes sure the lines of the cancelled scans and of the shutdown are in the
    // text.
    stop();
    capturing = false;
    return talvane::testsupport::capturedLog();
  }

  std::vector<std::string> hasKeyMACs() const {
    std::vector<std::string> out;
    // Goes through the listing, so a has-key entry without a listed miner does not show up here;
    // tests look for such entries with `GetIPByMAC`.
    for (const auto& row : service->GetDiscoveredMiners())
      if (row.HasAgentKey) out.push_back(row.MAC);
    return out;
  }

  // Members are destroyed in reverse order, so the scheduler and the service go before the sink,
  // pool, clock, store and HTTP client they were given. Keep `manager` after `service`, and both
  // after the objects they use.
  fakes::MinerFarm farm;
  net::HttpClient http;
  // The store's environment is always empty, so no variable of the test machine can override a
  // setting.
  std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>(
      SettingsStoreOptions{.file = "unused.cfg"},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  Settings settings;
  std::map<std::string, std::string> env;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TaskGroup pool{TaskGroupOptions{.name = "pool", .maxThreads = 4}};
  std::shared_ptr<FakeFarmLink> link;
  RecordingSink sink;
  std::unique_ptr<ASICService> service;
  std::unique_ptr<ScanManager> manager;
  Context loopCtx = Context::background().withCancel();
  std::thread loop;
  bool capturing = false;
};

TEST_F(ScanTest, OneScanSyncsTheFarmChecksKeysReregistersAndPushes) {
  const std::string keyed = "127.83.10.1";
  const std::string plain = "127.83.10.2";
  const std::string foreign = "127.83.10.3";
  // Three roles: a miner that already holds the key, one without a key that the farm lists, and
  // one that holds the key but runs an unsupported build.
  farm.add({.ip = keyed, .apiKeys = {{kAgentKey, "ours"}}});
  farm.add({.ip = plain});
  farm.add({.ip = foreign, .buildName = "stock", .apiKeys = {{kAgentKey, "ours"}}});
  settings.ScanNetworks = "127.83.10.1-3";
  settings.ScanInterval = 60;
  settings.ApiKey = kAgentKey;
  // The second MAC belongs to no simulated miner, so the farm lists two miners and the sync keeps
  // one.
  link = std::make_shared<FakeFarmLink>(std::vector<std::string>{fakes::macForAddress(plain), "02:00:00:00:00:99"});
  start();
  ASSERT_TRUE(startScheduler());
  ASSERT_TRUE(sink.waitForPushes(1));
  const std::string log = stopAndReadLog();

  // The key check does not depend on the build: the miner with the unsupported one is verified as
  // well.
  EXPECT_THAT(hasKeyMACs(), UnorderedElementsAre(fakes::macForAddress(keyed), fakes::macForAddress(foreign)));
  EXPECT_THAT(service->GetTrulyManagedMACs(), ElementsAre(fakes::macForAddress(plain)));
  EXPECT_EQ(link->control.load(), 1);
  EXPECT_EQ(link->all.load(), 1);
  const auto pushed = sink.pushes();
  ASSERT_EQ(pushed.size(), 1u);
  ASSERT_EQ(pushed[0].size(), 3u);
  // Rows are sorted by address, so index 1 is the miner ending in 2 and index 2 the one ending in
  // 3.
  EXPECT_EQ(pushed[0][1].AsicStatus, "managed");
  EXPECT_EQ(pushed[0][2].AsicStatus, "unsupported");
  EXPECT_EQ(farm.stats(plain).count("/api/v1/unlock"), 0u) << "a key from the settings is never installed";

  // "In monitoring: 2" gives the length of the farm's list, while the last line's "in monitoring:
  // 1" counts what the registry kept. The key count of 2 includes the unsupported miner.
  const char* expected[] = {
      "Network scanning every 1m0s",
      "Starting initial network scan...",
      "Periodic scan started",
      "Scanning networks: [127.83.10.1-3]",
      "Checking 3 address(es)...",
      "Found 3 miner(s)",
      "Monitoring list updated: 0 → 1 miner(s)",
      "In monitoring: 2 miner(s)",
      "API key verified on 2 miner(s)",
      "Scan finished — discovered: 3, in monitoring: 1",
  };
  // Each search begins where the previous line was found, so the lines must come in this order,
  // though others may stand between them.
  std::size_t at = 0;
  for (const char* line : expected) {
    const auto pos = log.find(line, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = pos;
  }
  // The loop does not wait for its scan, so this line may come before the scan's last one.
  EXPECT_THAT(log, HasSubstr("Background scanning stopped"));
}

TEST_F(ScanTest, KeySourceDecidesBetweenCheckingAndInstalling) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string settingKey;
    bool installs;
    std::string keyUsed;  // "" when no key reaches the miners
  };
  // A key from the environment is used before one from the settings, and `API_KEY` before the
  // other variable. Installing takes both an environment key and a switch that reads as true:
  // "True" and "1" do, "yes" does not.
  const Case cases[] = {
      {"no key anywhere", {{"AUTO_INSTALL_APIKEY", "true"}}, "", false, ""},
      {"setting key never installs", {{"AUTO_INSTALL_APIKEY", "true"}}, kAgentKey, false, kAgentKey},
      {"environment key without auto install", {{"OVRA_AGENT_API_KEY", kAgentKey}}, "", false, kAgentKey},
      {"'yes' is not true", {{"OVRA_AGENT_API_KEY", kAgentKey}, {"AUTO_INSTALL_APIKEY", "yes"}}, "", false, kAgentKey},
      {"'True' is true", {{"OVRA_AGENT_API_KEY", kAgentKey}, {"AUTO_INSTALL_APIKEY", "True"}}, "", true, kAgentKey},
      {"API_KEY first", {{"API_KEY", "first-key"}, {"OVRA_AGENT_API_KEY", kAgentKey}, {"AUTO_INSTALL_APIKEY", "1"}},
       "setting-key", true, "first-key"},
  };
  const std::string keyed = "127.83.11.1";
  const std::string bare = "127.83.11.2";
  farm.add({.ip = keyed});
  farm.add({.ip = bare});
  settings.ScanNetworks = "127.83.11.1-2";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first miner holds exactly the key this case will use, or an unrelated one when none is
    // used. The second starts without keys again, since an earlier case may have installed one on
    // it.
    farm.update(keyed, [&](fakes::MinerSpec& m) { m.apiKeys = {{c.keyUsed.empty() ? "x" : c.keyUsed, "ours"}}; });
    farm.update(bare, [](fakes::MinerSpec& m) { m.apiKeys.clear(); });
    farm.resetStats(keyed);
    farm.resetStats(bare);
    env = c.env;
    settings.ApiKey = c.settingKey;
    loopCtx = Context::background().withCancel();
    start();
    // Left over from an earlier scan: only a completed scan's verified list survives.
    service->AddHasKeyMAC("02:00:00:00:00:42", "10.9.9.9");
    ASSERT_TRUE(startScheduler());
    ASSERT_TRUE(sink.waitForPushes(1));
    const std::string log = stopAndReadLog();

    std::vector<std::string> expectedKeyed;
    // The miner that holds the key is expected whenever any key is used, the other only when the
    // scan installs it there. The log line must then count 1 or 2.
    if (!c.keyUsed.empty()) expectedKeyed.push_back(fakes::macForAddress(keyed));
    if (c.installs) expectedKeyed.push_back(fakes::macForAddress(bare));
    EXPECT_THAT(hasKeyMACs(), ::testing::UnorderedElementsAreArray(expectedKeyed));
    EXPECT_EQ(service->GetIPByMAC("02:00:00:00:00:42"), "") << "the stale has-key entry is gone";
    EXPECT_EQ(farm.stats(bare).count("/api/v1/unlock"), c.installs ? 1u : 0u);
    // An empty `lastApiKey` shows that no key was sent at all in the case without one.
    EXPECT_EQ(farm.stats(keyed).lastApiKey, c.keyUsed);
    if (c.keyUsed.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("API key verified")));
    } else {
      EXPECT_THAT(log, HasSubstr(fmt::format("API key verified on {} miner(s)", expectedKeyed.size())));
    }
    sink.clear();
  }
}

TEST_F(ScanTest, FirmwareFilterChoosesTheMinersWhoseKeysAreChecked) {
  const std::string rc = "127.83.12.1";
  const std::string pello = "127.83.12.2";
  const std::string other = "127.83.12.3";
  farm.add({.ip = rc, .fwName = "tarko", .fwVersion = "1.2.6-rc5", .apiKeys = {{kAgentKey, "ours"}}});
  farm.add({.ip = pello, .fwName = "Pello", .fwVersion = "2.0", .apiKeys = {{kAgentKey, "ours"}}});
  farm.add({.ip = other, .fwName = "Tarko", .fwVersion = "2.4.1", .apiKeys = {{kAgentKey, "ours"}}});
  settings.ScanNetworks = "127.83.12.1-3";
  settings.ApiKey = kAgentKey;
  start();
  // Set after `start()`, which loads the settings into the store, and before the first scan
  // begins. "1.2.6-rc5" passes because the first alternative is a substring of it, "Pello" matches
  // by name alone, and Tarko 2.4.1 matches neither.
  store->setFirmwareFilterSource("Tarko 1.2.6|Pello");
  ASSERT_TRUE(startScheduler());
  ASSERT_TRUE(sink.waitForPushes(1));
  const std::string log = stopAndReadLog();
  EXPECT_THAT(hasKeyMACs(), UnorderedElementsAre(fakes::macForAddress(rc), fakes::macForAddress(pello)));
  // The miner left out by the filter is not even asked for its keys.
  EXPECT_EQ(farm.stats(other).count("/api/v1/apikeys"), 0u);
  EXPECT_THAT(log, HasSubstr("API key verified on 2 miner(s)"));
  EXPECT_EQ(service->GetDiscoveredMiners().size(), 3u) << "the filter does not limit discovery";
}

TEST_F(ScanTest, FarmLinkOutcomes) {
  enum class Link { None, Failing, Listing };
  struct Case {
    const char* name;
    Link link;
    std::string build;
    bool listMiner;  // the farm's list names the miner
    bool staysManaged;
    int reregistrations;
    std::string logLine;
  };
  // A failed query keeps the list and still reregisters, while an empty answer clears it. Listing
  // a miner with an unsupported build logs a count of 1 but does not keep it. With a link, the
  // streams are reregistered only in the cases where a managed miner remains.
  const Case cases[] = {
      {"no cloud link", Link::None, "zelmar", false, true, 0, "Scan finished — discovered: 1, in monitoring: 1"},
      {"farm query fails", Link::Failing, "zelmar", false, true, 1, "Could not sync monitoring list: farm unreachable"},
      {"farm lists nothing", Link::Listing, "zelmar", false, false, 0, "In monitoring: 0 miner(s)"},
      {"farm lists the miner", Link::Listing, "zelmar", true, true, 1, "In monitoring: 1 miner(s)"},
      {"farm lists an unsupported miner", Link::Listing, "stock", true, false, 0, "In monitoring: 1 miner(s)"},
  };
  const std::string ip = "127.83.13.1";
  const std::string mac = fakes::macForAddress(ip);
  farm.add({.ip = ip});
  settings.ScanNetworks = ip;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    farm.update(ip, [&](fakes::MinerSpec& m) { m.buildName = c.build; });
    switch (c.link) {
      case Link::None: link.reset(); break;
      case Link::Failing: link = std::make_shared<FakeFarmLink>(fail("farm unreachable")); break;
      case Link::Listing:
        link = std::make_shared<FakeFarmLink>(c.listMiner ? std::vector<std::string>{mac} : std::vector<std::string>{});
        break;
    }
    loopCtx = Context::background().withCancel();
    start();
    // Managed before the scan in every case, so the outcome shows whether the sync kept or dropped
    // it.
    service->AddManagedMAC(mac, ip);
    ASSERT_TRUE(startScheduler());
    ASSERT_TRUE(sink.waitForPushes(1)) << "a failed farm query does not stop the scan";
    const std::string log = stopAndReadLog();
    EXPECT_EQ(service->isManagedMAC(mac), c.staysManaged);
    if (link) {
      EXPECT_EQ(link->control.load(), c.reregistrations);
      EXPECT_EQ(link->all.load(), c.reregistrations);
    }
    EXPECT_THAT(log, HasSubstr(c.logLine));
    sink.clear();
  }
}

TEST_F(ScanTest, WithoutScanNetworksNothingRunsAndOneTriggerWaits) {
  settings.ScanNetworks = "";
  start();
  runLoop();
  loop.join();  // returns by itself
  // Nothing takes requests any more, so the first trigger occupies the single queue slot for good
  // and the next two are refused, which gives two log lines for three calls. All return 0 because
  // no scan has ever run.
  EXPECT_EQ(manager->TriggerIdle(), 0);
  EXPECT_EQ(manager->TriggerManual(), 0);
  EXPECT_EQ(manager->TriggerForced(), 0);
  const ScanStatus status = manager->Status();
  const std::string log = stopAndReadLog();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.scanID, 0);
  EXPECT_THAT(log, HasSubstr("No scan networks configured — background scanning disabled"));
  EXPECT_EQ(occurrences(log, "Scan already queued, skipping duplicate request"), 2u);
  EXPECT_THAT(log, Not(HasSubstr("scan started")));
}

TEST_F(ScanTest, TriggerDuringAScanIsDroppedNotDeferred) {
  const std::string ip = "127.83.14.1";
  farm.add({.ip = ip});
  // The miner accepts the connection but does not answer, which holds the scan open for as long as
  // the test needs.
  farm.setFault(ip, Fault::Hang);
  settings.ScanNetworks = ip;
  start();
  ASSERT_TRUE(startScheduler());
  // The connection proves that the first scan is under way; a trigger sent earlier might test
  // something else.
  ASSERT_TRUE(farm.waitFor(ip, [](const fakes::MinerStats& s) { return s.connections >= 1; }, 10s));
  EXPECT_EQ(trigger(&ScanManager::TriggerManual), 1);
  ASSERT_TRUE(waitForLog("Scan already in progress, skipping"));
  const ScanStatus status = manager->Status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.scanID, 1);
  const std::string log = stopAndReadLog();  // shutting down cancels the held scan
  // "scan started" occurs in the periodic and the manual line alike, so a count of 1 shows that
  // the trigger led to no scan, not even a later one.
  EXPECT_EQ(occurrences(log, "scan started"), 1u);
  EXPECT_THAT(log, HasSubstr("Scan cancelled"));
  EXPECT_THAT(log, Not(HasSubstr("Found ")));
}

TEST_F(ScanTest, ForcedTriggerCancelsTheRunningScanAndStartsTheNext) {
  const std::string ip = "127.83.15.1";
  const std::string seenBefore = "127.83.15.200";  // nothing listens there
  farm.add({.ip = ip});
  farm.setFault(ip, Fault::Hang);
  settings.ScanNetworks = ip;
  settings.ApiKey = kAgentKey;
  start();
  // State from before the scans, at an address outside the scanned range, so any change to it must
  // come from a cancelled scan.
  const DiscoveredASIC earlier{.IP = seenBefore, .MAC = "02:00:00:00:00:07", .BuildName = "zelmar"};
  service->SaveDiscoveredASICs({earlier}, false);
  service->AddHasKeyMAC(earlier.MAC, seenBefore);
  ASSERT_TRUE(startScheduler());
  ASSERT_TRUE(farm.waitFor(ip, [](const fakes::MinerStats& s) { return s.connections >= 1; }, 10s));

  // Returns 1, the ID of the scan being cancelled; the one that replaces it gets 2.
  EXPECT_EQ(trigger(&ScanManager::TriggerForced), 1);
  ASSERT_TRUE(waitForLog("Scan cancelled"));
  // The count runs on across scans, so a second connection shows that the successor has reached
  // the miner.
  ASSERT_TRUE(farm.waitFor(ip, [](const fakes::MinerStats& s) { return s.connections >= 2; }, 10s));
  // The cancelled scan ended; its successor still holds the scheduler.
  const ScanStatus status = manager->Status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.scanID, 2);

  const std::string log = stopAndReadLog();
  EXPECT_THAT(log, HasSubstr("Cancelling current scan and starting a new one"));
  const auto periodic = log.find("Periodic scan started");
  const auto manual = log.find("Manual scan started");
  ASSERT_NE(periodic, std::string::npos);
  ASSERT_NE(manual, std::string::npos);
  EXPECT_LT(periodic, manual);
  // One from the forced trigger, the other from stopping the scheduler while the second scan
  // hangs.
  EXPECT_EQ(occurrences(log, "Scan cancelled"), 2u);
  // Neither cancelled scan merged anything nor rebuilt the has-key list.
  EXPECT_THAT(log, Not(HasSubstr("Found ")));
  const auto rows = service->GetDiscoveredMiners();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MAC, earlier.MAC);
  EXPECT_TRUE(rows[0].HasAgentKey);
  EXPECT_THAT(sink.pushes(), IsEmpty());
}

TEST_F(ScanTest, FailedSweepEndsTheScanAndChangesNothing) {
  settings.ScanNetworks = "no-such-range";
  start();
  service->AddHasKeyMAC("02:00:00:00:00:08", "127.83.16.200");
  // Starting succeeds because a network is configured; that it yields no address comes out only in
  // the scan itself.
  ASSERT_TRUE(startScheduler());
  ASSERT_TRUE(waitForLog("Scan failed: no valid IP addresses to scan"));
  const std::string log = stopAndReadLog();
  // A completed scan would have dropped this unverified entry, so its survival shows that the
  // failed one never got that far.
  EXPECT_EQ(service->GetIPByMAC("02:00:00:00:00:08"), "127.83.16.200");
  EXPECT_THAT(sink.pushes(), IsEmpty());
  EXPECT_THAT(log, Not(HasSubstr("Scan finished")));
}

// Every scan that ends is counted, whatever its outcome, and the last one's run time is kept.
TEST_F(ScanTest, TotalsCountEndedScansAndTimeTheLast) {
  const std::string ip = "127.63.1.1";
  farm.add({.ip = ip});
  farm.setFault(ip, fakes::FaultSpec{.mode = Fault::Slow, .delay = 300ms});
  settings.ScanNetworks = ip;
  start();
  EXPECT_EQ(manager->scanTotals().ended, 0u);
  ASSERT_TRUE(startScheduler());
  ASSERT_TRUE(sink.waitForPushes(1));
  // The totals are updated when a scan ends, which can be after its push, so the test waits for
  // the end before it reads them.
  ASSERT_TRUE(waitUntilIdle());
  const ScanTotals first = manager->scanTotals();
  EXPECT_EQ(first.ended, 1u);
  EXPECT_GE(first.lastDuration, 300ms) << "the miner's slow answer is part of the scan";

  farm.setFault(ip, Fault::Hang);
  trigger(&ScanManager::TriggerManual);
  ASSERT_TRUE(farm.waitFor(ip, [](const fakes::MinerStats& s) { return s.connections >= 2; }, 10s));
  EXPECT_EQ(manager->scanTotals().ended, 1u) << "a running scan has not ended";
  // Returns only once the cancelled scan has ended, so the total can be read at once without
  // polling.
  ASSERT_TRUE(manager->cancelScans(10s));
  EXPECT_EQ(manager->scanTotals().ended, 2u) << "a cancelled scan ended too";
}

TEST_F(ScanTest, TicksStartScans) {
  const std::string ip = "127.83.17.1";
  farm.add({.ip = ip});
  settings.ScanNetworks = ip;
  // The explicit 20 ms takes the place of the interval of 3600 s in the settings, and real timers
  // are used, so the loop runs on its own thread.
  start(20ms, /*ownTimers=*/true);
  runLoop();
  ASSERT_TRUE(sink.waitForPushes(3));
  // At least three, not exactly: further ticks may start scans before the status is read.
  EXPECT_GE(manager->Status().scanID, 3);
  const std::string log = stopAndReadLog();
  EXPECT_THAT(log, HasSubstr("Network scanning every 20ms"));
  EXPECT_THAT(log, Not(HasSubstr("Manual scan started")));
}

// In simulated time: the first scan starts with the scheduler, then one per interval read
// at the start; a tick that finds a scan running is dropped and the next stays on the grid.
TEST_F(ScanTest, TicksKeepTheIntervalReadAtTheStart) {
  const std::string ip = "127.52.1.1";
  farm.add({.ip = ip});
  settings.ScanNetworks = ip;
  settings.ScanInterval = 3600;
  start();
  ASSERT_TRUE(startScheduler());
  EXPECT_EQ(manager->Status().scanID, 1) << "the first scan does not wait for a tick";
  ASSERT_TRUE(sink.waitForPushes(1));
  // A tick that comes while the first scan is still finishing would be dropped, so the scan must
  // be over before the clock moves.
  ASSERT_TRUE(waitUntilIdle());

  // A later change of the setting does not retime the running scheduler.
  settings.ScanInterval = 60;
  store->UpdateConfig(settings);
  // With the new 60 s interval many ticks would have come due by now. The one at 3600 s follows
  // with the next second.
  clock->advance(3599s);
  EXPECT_EQ(manager->Status().scanID, 1);
  clock->advance(1s);
  EXPECT_EQ(manager->Status().scanID, 2);
  ASSERT_TRUE(sink.waitForPushes(2));
  ASSERT_TRUE(waitUntilIdle());

  farm.setFault(ip, Fault::Hang);
  // This tick, at 7200 s, starts the third scan, which then hangs. The two half steps that follow
  // lead to 9000 s, where nothing is due, and to 10800 s, where the tick finds the scan still
  // running.
  clock->advance(3600s);
  EXPECT_EQ(manager->Status().scanID, 3);
  ASSERT_TRUE(farm.waitFor(ip, [](const fakes::MinerStats& s) { return s.connections >= 3; }, 10s));
  clock->advance(1800s);
  EXPECT_EQ(manager->Status().scanID, 3) << "no tick between two of the grid";
  clock->advance(1800s);
  EXPECT_EQ(manager->Status().scanID, 3) << "a tick during a scan is dropped";

  const std::string log = stopAndReadLog();
  EXPECT_THAT(log, HasSubstr("Network scanning every 1h0m0s"));
  // Starts at 0, 3600 and 7200 s; the single skipped tick is the one at 10800 s.
  EXPECT_EQ(occurrences(log, "Periodic scan started"), 3u) << log;
  EXPECT_EQ(occurrences(log, "Scan already in progress, skipping"), 1u) << log;
}

TEST_F(ScanTest, StoppedSchedulerTakesNoTickAndNoTrigger) {
  const std::string ip = "127.52.1.2";
  farm.add({.ip = ip});
  settings.ScanNetworks = ip;
  start();
  ASSERT_TRUE(startScheduler());
  ASSERT_TRUE(sink.waitForPushes(1));
  ASSERT_TRUE(waitUntilIdle());
  manager->stop();
  EXPECT_EQ(clock->pending(), 0u) << "the next tick is dropped";

  // The request goes into the queue slot, but the stopped scheduler no longer takes it out, so the
  // scan ID stays 1.
  EXPECT_EQ(trigger(&ScanManager::TriggerManual), 1);
  // Two full intervals, enough for two ticks if any were still scheduled.
  clock->advance(7200s);
  EXPECT_EQ(manager->Status().scanID, 1);
  EXPECT_EQ(manager->TriggerIdle(), 1);  // the slot is still taken

  const std::string log = stopAndReadLog();
  // The scheduler is stopped twice, here and again by the fixture, but logs its end once.
  EXPECT_EQ(occurrences(log, "Background scanning stopped"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("Scan already queued, skipping duplicate request"));
  EXPECT_THAT(log, Not(HasSubstr("Manual scan started")));
}

// The owner's shutdown step: the running scan is cancelled and its end awaited, within a limit.
TEST_F(ScanTest, CancelScansEndsTheRunningScan) {
  const std::string ip = "127.52.1.3";
  farm.add({.ip = ip});
  farm.setFault(ip, Fault::Hang);
  settings.ScanNetworks = ip;
  start();
  ASSERT_TRUE(startScheduler());
  ASSERT_TRUE(farm.waitFor(ip, [](const fakes::MinerStats& s) { return s.connections >= 1; }, 10s));
  manager->stop();
  EXPECT_TRUE(manager->Status().running) << "stopping the ticks leaves the scan running";
  // True means that the scan ended within the limit, so the status below can be checked without
  // waiting.
  EXPECT_TRUE(manager->cancelScans(std::chrono::milliseconds(8000)));
  EXPECT_FALSE(manager->Status().running);
  const std::string log = stopAndReadLog();
  EXPECT_THAT(log, HasSubstr("Scan cancelled"));
}

}  // namespace
}  // namespace talvane::miners
