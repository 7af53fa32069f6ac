// The telemetry collector against simulated miners on 127.62.x.y port 80 and the mock
// monitoring API; time (ticks, the deadline, token expiry, the unlock cool-down) is a ManualClock.
#include "telemetry/stats_collector.h"

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/settings.h"
#include "core/task_group.h"
#include "fakes/miner_farm.h"
#include "fakes/mock_monitoring_api.h"
#include "fakes/mock_telemetry_api.h"
#include "miners/asic_service.h"
#include "net/http_client.h"
#include "support/captured_log.h"
#include "support/eventually.h"

namespace talvane::telemetry {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::FaultSpec;
using fakes::MinerHandle;
using fakes::MinerSpec;
using ::testing::HasSubstr;
using ::testing::Not;
using ojson = nlohmann::ordered_json;

// SetUp puts this key into the settings and managedMiner puts it on the miner. Both must hold the
// same value, or the miner refuses the agent and drops off the managed list.
constexpr const char* kAgentKey = "agent-telemetry-key-62";
constexpr const char* kPassword = "rovan";

constexpr std::string_view kInfo = "/api/v1/info";
constexpr std::string_view kSummary = "/api/v1/summary";
constexpr std::string_view kFactory = "/api/v1/chains/factory-info";
// Request statistics are looked up by path alone: last(kMetrics) finds a request whose target also
// carries the time_slice and step parameters.
constexpr std::string_view kMetrics = "/api/v1/metrics";
constexpr std::string_view kPerf = "/api/v1/perf-summary";
constexpr std::string_view kUnlock = "/api/v1/unlock";

// The mock API's certificate must be trusted before the client that uploads is made.
fakes::MockMonitoringApi& monitoringApi() {
  // Made on first use and not deleted, so the server and the certificate named in SSL_CERT_FILE
  // stay in place for every test of the process. State left in it by one test is visible to the
  // next, which SetUp allows for.
  static auto* api = [] {
    auto* made = new fakes::MockMonitoringApi({.host = "127.62.255.254", .port = 0});
    ::setenv("SSL_CERT_FILE", made->certFile().c_str(), 1);
    return made;
  }();
  return *api;
}

// A record of an upload, by the MAC in its info document.
std::map<std::string, ojson> recordsByMac(const ojson& upload) {
  // Sorted by MAC, so the order inside the upload is lost. Of two records with the same MAC only
  // the first is kept, so a test that cares about duplicates must look for them itself. A record
  // without the nested MAC makes at() throw and fails the test.
  std::map<std::string, ojson> out;
  for (const auto& record : upload.at("data"))
    out.emplace(record.at("info").at("system").at("network_status").at("mac"), record);
  return out;
}

std::vector<std::string> keysOf(const ojson& object) {
  // An ordered_json keeps the order of the text it was parsed from, so for an upload these are the
  // fields in the order they were sent. For an object made from a std::map it is the map's sorted
  // order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// The order of the members matters. The initializer of telemetryApi calls monitoringApi(), which
// sets SSL_CERT_FILE before http is made, and service takes pointers to http and store, so it has
// to follow both. A collector is a local of its test and is gone before any of them.
class StatsCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitoringApi();
    Settings settings = store->GetConfig();
    settings.ApiKey = kAgentKey;
    store->UpdateConfig(settings);
    // The mock API outlives the test, so a refusal status set by an earlier test has to be put
    // back to 200.
    telemetryApi.setAnswer(200);
    // Uploads of earlier tests are still in the mock's list; this count is where the current
    // test's own begin.
    uploadsBefore = telemetryApi.uploads().size();
  }

  // A miner that carries the agent's key and is on the managed list.
  MinerHandle managedMiner(MinerSpec spec) {
    // The key on the miner and the entry on the managed list belong together: a listed miner
    // without the key is removed in its first cycle. The key is appended, so keys already in the
    // spec stay.
    spec.apiKeys.push_back({kAgentKey, "added_by_tarko_monitoring_tool"});
    auto m = farm.add(std::move(spec));
    service.AddManagedMAC(m.mac, m.ip);
    return m;
  }
  // A discovered miner that is neither managed nor has-key.
  MinerHandle discoveredMiner(MinerSpec spec) {
    // Copied first, because the next line moves the spec away.
    const std::string build = spec.buildName;
    auto m = farm.add(std::move(spec));
    service.SaveDiscoveredASICs({miners::DiscoveredASIC{.IP = m.ip, .MAC = m.mac, .BuildName = build}}, false);
    return m;
  }

  // Uploads made since the test began.
  std::vector<fakes::TelemetryUpload> uploads() const {
    auto all = telemetryApi.uploads();
    // The min keeps the start iterator inside the list should it hold fewer uploads than SetUp
    // counted.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(uploadsBefore, all.size())), all.end()};
  }

  // Fetches a document directly from the miner to compare it with what was uploaded. The request
  // enters the miner's statistics like those of the collector, so a view-only miner must be asked
  // without the key or the check that it was sent none would fail.
  std::string document(const MinerHandle& m, std::string_view target, bool withKey) {
    net::Headers headers;
    if (withKey) headers.emplace_back("x-api-key", kAgentKey);
    auto r = http.send(net::HttpRequest{.url = m.url(target), .headers = headers});
    EXPECT_TRUE(r.has_value());
    return r ? r->body : "";
  }

  std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>(
      SettingsStoreOptions{.file = "unused.cfg", .defaultMinerPassword = kPassword},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  fakes::MinerFarm farm;
  fakes::MockTelemetryApi telemetryApi{monitoringApi()};
  std::size_t uploadsBefore = 0;
  net::HttpClient http;
  miners::ASICService service{
      miners::ASICServiceOptions{.http = &http, .settings = store.get(), .supportedBuildNames = {"zelmar"}}};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TaskGroup pool{{.name = "pool"}};
  // Tests alter this before they construct a collector from it. With the ManualClock no interval,
  // deadline or token expiry passes until a test advances the clock, and work handed to runOn can
  // be awaited through pool.
  StatsCollectorOptions options{
      .clock = clock,
      .runOn = [this](std::function<void()> run) { pool.spawn(std::move(run)); },
      .httpsBase = [] { return monitoringApi().baseUrl(); },
  };
};

TEST_F(StatsCollectorTest, ACycleUploadsManagedThenViewOnlyWithEveryDocumentEmbeddedAsSent) {
  const auto managedA = managedMiner({.ip = "127.62.1.1"});
  const auto managedB = managedMiner({.ip = "127.62.1.2"});
  // Has the key but is not on the managed list, only on the has-key list. It is still reported in
  // the managed upload, which therefore holds three records.
  auto hasKey = farm.add({.ip = "127.62.1.3", .apiKeys = {{kAgentKey, "x"}}});
  service.AddHasKeyMAC(hasKey.mac, hasKey.ip);
  const auto stock = discoveredMiner({.ip = "127.62.1.4", .buildName = "stock"});
  const auto unnamed = discoveredMiner({.ip = "127.62.1.5", .buildName = ""});
  const auto supportedIdle = discoveredMiner({.ip = "127.62.1.6"});  // supported, not managed: not reported

  StatsCollector collector(service, http, options);
  testsupport::LogCapture log;
  collector.collectAndSendData(Context::background());

  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& upload : sent) {
    EXPECT_EQ(upload.contentType, "application/json");
    EXPECT_FALSE(upload.authorization.has_value());
    EXPECT_FALSE(upload.summary.farmHashID.has_value()) << "the periodic upload never names a farm";
  }
  const ojson managedUpload = ojson::parse(sent[0].body);
  const ojson viewOnlyUpload = ojson::parse(sent[1].body);
  EXPECT_EQ(keysOf(managedUpload), std::vector<std::string>{"data"});
  const auto managed = recordsByMac(managedUpload);
  const auto viewOnly = recordsByMac(viewOnlyUpload);
  // The maps are sorted by MAC, so this comparison relies on the farm giving out MACs that rise
  // with the address.
  EXPECT_EQ(keysOf(ojson(managed)), (std::vector<std::string>{managedA.mac, managedB.mac, hasKey.mac}));
  EXPECT_EQ(keysOf(ojson(viewOnly)), (std::vector<std::string>{stock.mac, unnamed.mac}));

  // Each document is the miner's answer, byte for byte, in the record's fixed order.
  for (const auto* m : {&managedA, &stock}) {
    SCOPED_TRACE(m->ip);
    const auto& record = (m == &managedA ? managed : viewOnly).at(m->mac);
    EXPECT_EQ(keysOf(record),
              (std::vector<std::string>{"info", "summary", "chains_factory_info", "metrics", "perf_summary"}));
    const std::string& body = (m == &managedA ? sent[0] : sent[1]).body;
    for (const auto& [key, target] :
         std::vector<std::pair<std::string, std::string>>{{"info", std::string(kInfo)},
                                                          {"summary", std::string(kSummary)},
                                                          {"chains_factory_info", std::string(kFactory)},
                                                          {"metrics", "/api/v1/metrics?time_slice=86400&step=60"},
                                                          {"perf_summary", std::string(kPerf)}}) {
      const std::string raw = document(*m, target, m == &managedA);
      // Looks in the raw text, since a document that had been parsed and written again would
      // compare equal as JSON while its spacing or number text had changed. The document was
      // fetched a second time, so this needs a simulated miner that repeats its answer exactly.
      EXPECT_NE(body.find("\"" + key + "\":" + raw), std::string::npos) << key << " is not embedded as sent";
    }
    // 86400 seconds in steps of 60 give 1440 entries.
    EXPECT_EQ(record.at("metrics").at("metrics").size(), 1440u) << "a day of metrics at one-minute steps";
  }

  // Managed miners are asked with the key (checked first); view-only miners without any.
  const auto managedStats = farm.stats(managedA.ip);
  EXPECT_EQ(managedStats.count("/api/v1/apikeys"), 1u);
  ASSERT_NE(managedStats.last(kSummary), nullptr);
  EXPECT_EQ(managedStats.last(kSummary)->header("x-api-key"), kAgentKey);
  ASSERT_NE(managedStats.last(kMetrics), nullptr);
  EXPECT_EQ(managedStats.last(kMetrics)->target, "/api/v1/metrics?time_slice=86400&step=60");
  const auto stockStats = farm.stats(stock.ip);
  EXPECT_EQ(stockStats.count("/api/v1/apikeys"), 0u);
  for (const auto& r : stockStats.recent) EXPECT_FALSE(r.hasHeader("x-api-key")) << r.target;
  // The supported but unmanaged miner was asked for its info all the same; it just has no record
  // in either upload.
  EXPECT_GT(farm.stats(supportedIdle.ip).count(kInfo), 0u);

  EXPECT_THAT(log.text(), HasSubstr("Managed telemetry sent: 3 miner(s) in "));
  EXPECT_THAT(log.text(), HasSubstr("View-only telemetry sent: 2 miner(s) in "));
  const auto stats = collector.stats();
  EXPECT_EQ(stats.cycles, 1u);
  // Three records in the managed upload and two in the view-only one. The idle supported miner
  // counts neither as collected nor as failed.
  EXPECT_EQ(stats.lastCollected, 5u);
  EXPECT_EQ(stats.lastFailed, 0u);
  EXPECT_EQ(stats.managed.bytes, sent[0].body.size());
  EXPECT_EQ(stats.viewOnly.bytes, sent[1].body.size());
}

// One broken miner stays that miner's problem: the batch it travels in is still uploaded, valid.
TEST_F(StatsCollectorTest, AFaultOfOneMinerLeavesTheRestOfTheBatchIntact) {
  struct Case {
    std::string ip;
    FaultSpec fault;
    std::function<void(MinerSpec&)> change;
    // The defaults describe a managed miner that is read in full. Initialization goes by position,
    // so a row has to spell out each field up to the last one that differs.
    bool managed = true;
    bool uploaded = true;
    // Documents differ in weight. Failed metrics are replaced by an empty object and a failed perf
    // summary is left out, but without info, summary or factory-info the whole record is dropped.
    bool metricsEmpty = false;
    bool perfSummary = true;
    // Only a refused key or an unsupported build takes a miner off the list. Bad JSON, HTML or an
    // error status from a data endpoint costs it this cycle at most.
    bool staysManaged = true;
    std::string logLine;  // "" when the miner logs nothing; %MAC% and %IP% are filled in
  };
  const auto none = [](MinerSpec&) {};
  const Case cases[] = {
      {"127.62.2.1", {}, none},
      {"127.62.2.2",
       {.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = "/api/v1/metrics"},
       none,
       true,
       true,
       true},
      {"127.62.2.3", {.mode = Fault::InvalidJson, .pathPrefix = "/api/v1/metrics"}, none, true, true, true},
      {"127.62.2.4",
       {.mode = Fault::InvalidJson, .pathPrefix = "/api/v1/summary"},
       none,
       true,
       false,
       false,
       true,
       true,
       "Could not collect data from %MAC% (%IP%): failed to get summary data: endpoint returned invalid JSON"},
      {"127.62.2.5",
       {.mode = Fault::InvalidJson, .pathPrefix = "/api/v1/info"},
       none,
       true,
       false,
       false,
       true,
       true,
       "Could not collect data from %MAC% (%IP%): failed to get info data: endpoint returned invalid JSON"},
      {"127.62.2.6",
       {.mode = Fault::Html, .pathPrefix = "/api/v1/chains/factory-info"},
       none,
       true,
       false,
       false,
       true,
       true,
       "Could not collect data from %MAC% (%IP%): failed to get factory-info data: endpoint returned invalid JSON"},
      {"127.62.2.7",
       {.mode = Fault::ErrorStatus, .status = 503, .pathPrefix = "/api/v1/summary"},
       none,
       true,
       false,
       false,
       true,
       true,
       "Could not collect data from %MAC% (%IP%): failed to get summary data: endpoint returned status 503"},
      {"127.62.2.8",
       {.mode = Fault::InvalidJson, .pathPrefix = "/api/v1/perf-summary"},
       none,
       true,
       true,
       false,
       false},
      {"127.62.2.9",
       {},
       [](MinerSpec& s) { s.apiKeys.clear(); },
       true,
       false,
       false,
       true,
       false,
       "API key invalid for miner %MAC% (%IP%), removing from monitoring"},
      {"127.62.2.10",
       {},
       [](MinerSpec& s) { s.buildName = "stock"; },
       true,
       false,
       false,
       true,
       false,
       "Miner %MAC% (%IP%) removed from monitoring: unsupported firmware"},
      {"127.62.2.11",
       {.mode = Fault::InvalidJson, .pathPrefix = "/api/v1/summary"},
       [](MinerSpec& s) { s.buildName = "stock"; },
       false,
       false,
       false,
       true,
       true,
       ""},
      {"127.62.2.12",
       {.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = "/api/v1/metrics"},
       [](MinerSpec& s) { s.buildName = "stock"; },
       false,
       true,
       true},
  };
  std::map<std::string, MinerHandle> handles;
  for (const auto& c : cases) {
    MinerSpec spec{.ip = c.ip};
    auto m = c.managed ? managedMiner(spec) : discoveredMiner({.ip = c.ip, .buildName = "stock"});
    // Changed only after the miner was registered: clearing apiKeys has to undo the key that
    // managedMiner added, and a managed miner has to turn into a stock build while it is on the
    // list.
    farm.update(m.ip, c.change);
    farm.setFault(m.ip, c.fault);
    handles.emplace(c.ip, m);
  }

  StatsCollector collector(service, http, options);
  testsupport::LogCapture log;
  collector.collectAndSendData(Context::background());

  std::map<std::string, ojson> uploaded;
  for (const auto& upload : uploads()) {
    ojson doc;
    // Parsing is the real check that a broken answer did not leak into the batch: one truncated
    // document embedded in it would make the whole upload unreadable.
    ASSERT_NO_THROW(doc = ojson::parse(upload.body)) << "every upload is valid JSON";
    for (auto& [mac, record] : recordsByMac(doc)) uploaded.emplace(mac, record);
  }
  std::size_t failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto& m = handles.at(c.ip);
    const auto it = uploaded.find(m.mac);
    // An ASSERT, because the iterator is dereferenced below for rows that expect a record.
    ASSERT_EQ(it != uploaded.end(), c.uploaded);
    // Seven of the twelve rows expect no record. Miners removed from the list count as failed too,
    // and so does the view-only miner that fails without a log line.
    failed += c.uploaded ? 0 : 1;
    if (c.uploaded) {
      EXPECT_EQ(it->second.at("metrics") == ojson::object(), c.metricsEmpty);
      EXPECT_EQ(it->second.contains("perf_summary"), c.perfSummary);
    }
    // View-only miners were not on the list to begin with, so staysManaged says something only for
    // managed rows.
    EXPECT_EQ(service.isManagedMAC(m.mac), c.managed && c.staysManaged);
    std::string line = c.logLine;
    if (!line.empty()) {
      line.replace(line.find("%MAC%"), 5, m.mac);
      line.replace(line.find("%IP%"), 4, m.ip);
      EXPECT_THAT(log.text(), HasSubstr(line));
    } else {
      // A row without a log line means silence: the MAC must appear nowhere in the log, even where
      // metrics or the perf summary failed.
      EXPECT_THAT(log.text(), Not(HasSubstr(m.mac)));
    }
  }
  EXPECT_EQ(collector.stats().lastFailed, failed);
}

TEST_F(StatsCollectorTest, APasswordProtectedPerfSummaryUsesACachedTokenAndAFailedUnlockCoolsDown) {
  const auto good = managedMiner({.ip = "127.62.3.1", .perfSummaryNeedsBearer = true});
  const auto wrong = managedMiner({.ip = "127.62.3.2", .password = "not-the-one", .perfSummaryNeedsBearer = true});
  StatsCollector collector(service, http, options);

  struct Step {
    std::string what;
    // Time that passes before this step's cycle. The unlock counts are totals since the start of
    // the test, not per step.
    Clock::duration advance;
    bool revokeTokens;
    std::uint64_t goodUnlocks;   // unlocks granted to the good miner so far
    std::uint64_t wrongUnlocks;  // unlocks the wrong-password miner refused so far
  };
  // The cycles run at 0, 60, 310, 600 and 605 s. The good miner's token from 0 s has expired by
  // 310 s, and the one fetched then lasts until 610 s. The refusal at 0 s blocks further tries
  // until exactly 600 s, and the new refusal there blocks the one at 605 s.
  const Step steps[] = {
      {"first cycle unlocks", 0s, false, 1, 1},
      {"a minute later the token is reused and the refusal still cools down", 60s, false, 1, 1},
      {"past the token's 300 s it unlocks again", 250s, false, 2, 1},
      {"once the 600 s cool-down has passed the refused miner is tried again", 290s, false, 2, 2},
      {"a token the miner no longer takes is replaced at once", 5s, true, 3, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    clock->advance(step.advance);
    // At 605 s the collector's token is not yet 300 s old, so only the miner's refusal can tell it
    // that the token is void. It has to unlock and ask again within the same cycle, as the record
    // must still contain the perf summary.
    if (step.revokeTokens) farm.revokeTokens(good.ip);
    const std::size_t before = uploads().size();
    collector.collectAndSendData(Context::background());
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), before + 1);
    const auto records = recordsByMac(ojson::parse(sent.back().body));
    // The miner with the wrong password still has a record; it lacks only its perf summary.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records.at(good.mac).contains("perf_summary"));
    EXPECT_FALSE(records.at(wrong.mac).contains("perf_summary"));
    EXPECT_EQ(farm.stats(good.ip).unlocksGranted, step.goodUnlocks);
    EXPECT_EQ(farm.stats(wrong.ip).unlocksRefused, step.wrongUnlocks);
    const auto goodStats = farm.stats(good.ip);
    const auto* last = goodStats.last(kPerf);
    ASSERT_NE(last, nullptr);
    EXPECT_THAT(last->header("Authorization"), HasSubstr("Bearer "));
    EXPECT_FALSE(last->hasHeader("x-api-key")) << "the bearer token replaces the key";
    const auto* unlock = goodStats.last(kUnlock);
    ASSERT_NE(unlock, nullptr);
    // The body is the password and nothing else; an added field would fail this comparison.
    EXPECT_EQ(ojson::parse(unlock->body), ojson({{"pw", kPassword}}));
  }
}

// At the deadline the cycle uploads what has arrived; what still runs is cancelled, and miners
// not yet asked are not asked at all.
TEST_F(StatsCollectorTest, TheDeadlineUploadsWhatArrivedAndCutsOffTheRest) {
  options.minersInFlight = 1;  // miners are asked one after another, in MAC order
  const auto first = managedMiner({.ip = "127.62.4.1"});
  const auto hanging = managedMiner({.ip = "127.62.4.2"});
  const auto never = managedMiner({.ip = "127.62.4.3"});
  farm.setFault(hanging.ip, FaultSpec{.mode = Fault::Hang, .pathPrefix = std::string(kSummary)});
  StatsCollector collector(service, http, options);
  testsupport::LogCapture log;

  // The cycle does not return before the deadline, and the deadline comes only when this test
  // advances the clock, so the cycle needs a thread of its own.
  std::thread cycle([&] { collector.collectAndSendData(Context::background()); });
  // The clock may move only once the hanging request has reached the miner. By then the first
  // miner has been read, since one miner is asked at a time, and the cycle is under way.
  ASSERT_TRUE(farm.waitFor(hanging.ip, [](const fakes::MinerStats& s) { return s.count(kSummary) == 1; }));
  clock->advance(19s);
  // At 19 of 20 seconds the first record is complete but held back: it waits for the rest of its
  // batch.
  EXPECT_TRUE(uploads().empty());
  clock->advance(1s);
  cycle.join();

  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const auto records = recordsByMac(ojson::parse(sent[0].body));
  EXPECT_EQ(keysOf(ojson(records)), std::vector<std::string>{first.mac});
  // Not a single connection: the miner whose turn had not come is skipped at the deadline, not
  // asked in passing.
  EXPECT_EQ(farm.stats(never.ip).connections, 0u);
  EXPECT_THAT(log.text(), HasSubstr("Telemetry collection timed out after 20s"));
  EXPECT_THAT(log.text(), HasSubstr("Managed telemetry sent: 1 miner(s) in 20s"));
  // Polled, since the cycle may return a moment before the cancelled request has left the client.
  EXPECT_TRUE(testsupport::eventually([&] { return http.pending() == 0; })) << "the hanging request was cancelled";
  // The hanging miner and the one that was not asked both count as failed.
  EXPECT_EQ(collector.stats().lastFailed, 2u);
  EXPECT_TRUE(service.isManagedMAC(hanging.mac)) << "a miner cut off by the deadline stays managed";
}

TEST_F(StatsCollectorTest, AnUploadThatIsNotAnsweredWith200IsLoggedAndCounted) {
  managedMiner({.ip = "127.62.5.1"});
  StatsCollector collector(service, http, options);
  struct Case {
    int status;
    std::string line;
  };
  // Success means status 200 exactly: 204 is a failure too, although it lies in the 2xx range. The
  // answer's body is appended to the log line, which is why the line for 204 ends after the colon.
  const Case cases[] = {
      {500,
       R"(Failed to send managed telemetry to monitoring: monitoring server returned status 500: {"error":"upload refused"})"},
      {204, "Failed to send managed telemetry to monitoring: monitoring server returned status 204: "},
  };
  std::uint64_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    telemetryApi.setAnswer(c.status);
    // A new capture for each row, so a line logged for the previous status cannot satisfy this
    // one.
    testsupport::LogCapture log;
    collector.collectAndSendData(Context::background());
    EXPECT_THAT(log.text(), HasSubstr(c.line));
    EXPECT_THAT(log.text(), Not(HasSubstr("Managed telemetry sent")));
    // The counter runs over the collector's lifetime: 1 after the first row, 2 after the second.
    EXPECT_EQ(collector.stats().managed.failures, ++failures);
  }
}

TEST_F(StatsCollectorTest, WithoutTheAgentKeyNothingIsCollected) {
  const auto m = managedMiner({.ip = "127.62.6.1"});
  Settings settings = store->GetConfig();
  // Takes back the key that SetUp stored. The miner itself stays healthy and managed, so the empty
  // key is the only reason for it to be left alone.
  settings.ApiKey.clear();
  store->UpdateConfig(settings);
  StatsCollector collector(service, http, options);
  testsupport::LogCapture log;
  collector.collectAndSendData(Context::background());
  EXPECT_EQ(farm.stats(m.ip).connections, 0u);
  EXPECT_TRUE(uploads().empty());
  // The call returns before it counts as a cycle, and it logs nothing.
  EXPECT_EQ(collector.stats().cycles, 0u);
  EXPECT_EQ(log.text(), "");
}

TEST_F(StatsCollectorTest, CyclesRunOnTheIntervalFromOneIntervalAfterStart) {
  managedMiner({.ip = "127.62.7.1"});
  options.interval = 60s;
  StatsCollector collector(service, http, options);
  collector.Start();
  clock->advance(59s);
  // Lets any work that a tick might have started finish, so that the empty upload list below means
  // no cycle ran and not that one is still on its way.
  pool.wait();
  EXPECT_TRUE(uploads().empty());
  clock->advance(1s);
  // The mock counts the uploads of the whole process, hence the offset.
  ASSERT_TRUE(telemetryApi.waitForUploads(uploadsBefore + 1));
  // The upload has arrived, but the cycle may still be handling the answer. It has to end before
  // the clock moves on, so that the next tick does not meet a cycle in progress.
  pool.wait();
  clock->advance(60s);
  ASSERT_TRUE(telemetryApi.waitForUploads(uploadsBefore + 2));
  pool.wait();  // the second cycle has its answer
  collector.Stop();
  pool.wait();
  // Ten intervals after Stop must bring no third upload.
  clock->advance(600s);
  pool.wait();
  EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(StatsCollectorTest, StopCancelsACycleInProgressWithoutUploading) {
  const auto m = managedMiner({.ip = "127.62.8.1"});
  // Metrics are the document whose failure is forgiven: a failed request would be replaced by an
  // empty object and the record sent. An upload in this test would thus show that the cancellation
  // had been taken for an ordinary failure.
  farm.setFault(m.ip, FaultSpec{.mode = Fault::Hang, .pathPrefix = std::string(kMetrics)});
  StatsCollector collector(service, http, options);
  collector.Start();
  clock->advance(60s);
  // The cycle has to be waiting on the miner when Stop comes; stopping earlier would only show
  // that no cycle begins.
  ASSERT_TRUE(farm.waitFor(m.ip, [](const fakes::MinerStats& s) { return s.count(kMetrics) == 1; }));
  collector.Stop();
  pool.wait();
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(testsupport::eventually([&] { return http.pending() == 0; }));
}

TEST_F(StatsCollectorTest, TheSendAfterAKeyInstallCarriesTheFarmAndSkipsTheFallbacks) {
  // Differs from the agent's key in the settings, so the header check below shows which of the two
  // was used. For the same reason the miners are added without managedMiner, which would give them
  // the agent's key as well.
  const std::string installedKey = "freshly-installed-key";
  auto plain = farm.add({.ip = "127.62.9.1", .apiKeys = {{installedKey, "x"}}});
  auto noMetrics = farm.add({.ip = "127.62.9.2", .apiKeys = {{installedKey, "x"}}, .perfSummaryNeedsBearer = true});
  auto otherBuild = farm.add({.ip = "127.62.9.3", .buildName = "stock", .apiKeys = {{installedKey, "x"}}});
  farm.setFault(noMetrics.ip,
                FaultSpec{.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = std::string(kMetrics)});
  for (const auto* m : {&plain, &noMetrics, &otherBuild}) service.AddManagedMAC(m->mac, m->ip);
  StatsCollector collector(service, http, options);

  testsupport::LogCapture log;
  // The last MAC is known to neither the farm nor the service. It counts among the four announced
  // in the log but yields no record. The quotes in the farm id make sure that it is escaped in the
  // upload.
  collector.sendASICsDataToMonitoring({plain.mac, noMetrics.mac, otherBuild.mac, "02:54:7F:3E:FF:01"}, "farm-\"62\"",
                                      installedKey);

  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const ojson doc = ojson::parse(sent[0].body);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"data", "farm_hash_id"}));
  EXPECT_EQ(doc.at("farm_hash_id"), "farm-\"62\"");
  const auto records = recordsByMac(doc);
  // Two of the four remain: the stock build is removed from monitoring and the unknown MAC has no
  // miner behind it.
  EXPECT_EQ(keysOf(ojson(records)), (std::vector<std::string>{plain.mac, noMetrics.mac}));
  EXPECT_EQ(records.at(noMetrics.mac).at("metrics"), ojson::object());
  EXPECT_FALSE(records.at(noMetrics.mac).contains("perf_summary"));
  EXPECT_TRUE(records.at(plain.mac).contains("perf_summary"));
  EXPECT_EQ(farm.stats(noMetrics.ip).count(kUnlock), 0u) << "no unlock on this path";
  // Exactly one request, answered with 401. In a periodic cycle that answer would lead to an
  // unlock and a second request.
  EXPECT_EQ(farm.stats(noMetrics.ip).count(kPerf), 1u) << "no retry on this path";
  EXPECT_EQ(farm.stats(plain.ip).count("/api/v1/apikeys"), 0u) << "the key was just installed: no check";
  EXPECT_EQ(farm.stats(plain.ip).last(kInfo)->header("x-api-key"), installedKey);
  EXPECT_FALSE(service.isManagedMAC(otherBuild.mac));
  EXPECT_TRUE(service.isManagedMAC(plain.mac));

  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Collecting data from 4 miner(s)..."));
  EXPECT_THAT(text,
              HasSubstr("⚠️ Failed to get metrics data from " + noMetrics.ip + ": endpoint returned status 500"));
  EXPECT_THAT(text, HasSubstr("⚠️ Failed to get perf-summary data from " + noMetrics.ip +
                              ": endpoint returned status 401"));
  EXPECT_THAT(text, HasSubstr("Miner " + otherBuild.mac + " (" + otherBuild.ip +
                              ") removed from monitoring: unsupported firmware"));
  EXPECT_THAT(text, HasSubstr("Sent data for 2 miner(s) to monitoring"));
  // The key is passed in as an argument and sent to miners, but it must not show up in the log.
  EXPECT_THAT(text, Not(HasSubstr(installedKey)));

  telemetryApi.setAnswer(500);
  testsupport::LogCapture failing;
  collector.sendASICsDataToMonitoring({plain.mac}, "farm-62", installedKey);
  EXPECT_THAT(failing.text(), HasSubstr("Failed to send data to monitoring: monitoring server returned status 500"));
}


// Only a miner that answers can refuse the key. One that is busy, switched off or drops the
// connection misses this cycle and keeps its place on the managed list.
TEST_F(StatsCollectorTest, OnlyAMinerThatAnswersCanRefuseTheKey) {
  // Requests end after half a second here, so a miner that never answers times out quickly.
  miners::ASICService quick{miners::ASICServiceOptions{
      .http = &http, .settings = store.get(), .supportedBuildNames = {"zelmar"}, .minerTotal = 500ms}};
  const std::string refused = "API key invalid for miner %MAC% (%IP%), removing from monitoring";
  // Ends at the colon because the rest is the transport's own message, which differs between a
  // timeout, a refused connection and a reset.
  const std::string missed = "Could not collect data from %MAC% (%IP%): failed to check the API key: ";
  struct Case {
    std::string what;
    std::string ip;
    // Runs after the miner was added and put on the list, so each row starts from a healthy
    // managed miner and spoils one thing.
    std::function<void(const MinerHandle&)> arrange;
    bool staysManaged;
    bool uploaded;
    std::string logLine;
  };
  const Case cases[] = {
      {"answers as usual", "127.62.20.1", [](const MinerHandle&) {}, true, true, ""},
      {"answers 401", "127.62.20.2",
       [&](const MinerHandle& m) { farm.update(m.ip, [](MinerSpec& s) { s.apiKeys.clear(); }); }, false, false,
       refused},
      {"answers 403", "127.62.20.3",
       [&](const MinerHandle& m) {
         farm.update(m.ip, [](MinerSpec& s) {
           s.apiKeys.clear();
           s.keyRejectStatus = 403;
         });
       },
       false, false, refused},
      {"never answers", "127.62.20.4",
       [&](const MinerHandle& m) {
         farm.setFault(m.ip, FaultSpec{.mode = Fault::Hang, .pathPrefix = "/api/v1/apikeys"});
       },
       true, false, missed},
      {"refuses the connection", "127.62.20.5", [&](const MinerHandle& m) { farm.setOnline(m.ip, false); }, true,
       false, missed},
      {"resets the connection", "127.62.20.6",
       [&](const MinerHandle& m) {
         farm.setFault(m.ip, FaultSpec{.mode = Fault::Reset, .pathPrefix = "/api/v1/apikeys"});
       },
       true, false, missed},
  };
  std::vector<MinerHandle> handles;
  for (const auto& c : cases) {
    // Added by hand, because managedMiner would enter it in the fixture's service and this test
    // collects through quick, which keeps a list of its own.
    auto m = farm.add({.ip = c.ip, .apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}});
    quick.AddManagedMAC(m.mac, m.ip);
    c.arrange(m);
    handles.push_back(m);
  }

  StatsCollector collector(quick, http, options);
  testsupport::LogCapture log;
  // The clock is not advanced, so the cycle's deadline cannot pass. The miner that does not answer
  // is given up through the 500 ms request limit alone.
  collector.collectAndSendData(Context::background());

  std::map<std::string, ojson> uploaded;
  for (const auto& upload : uploads()) uploaded.merge(recordsByMac(ojson::parse(upload.body)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& m = handles[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(quick.isManagedMAC(m.mac), c.staysManaged);
    EXPECT_EQ(uploaded.contains(m.mac), c.uploaded);
    if (c.logLine.empty()) {
      EXPECT_THAT(log.text(), Not(HasSubstr(m.mac)));
      continue;
    }
    std::string line = c.logLine;
    line.replace(line.find("%MAC%"), 5, m.mac);
    line.replace(line.find("%IP%"), 4, m.ip);
    EXPECT_THAT(log.text(), HasSubstr(line));
    if (c.staysManaged) {
      EXPECT_THAT(log.text(), Not(HasSubstr("API key invalid for miner " + m.mac)));
    }
  }
  // Each row but the healthy first one counts as failed, whether its miner was removed or merely
  // missed this cycle.
  EXPECT_EQ(collector.stats().lastFailed, std::size(cases) - 1);
}

// The farm's miner password is asked for only by a miner that names a build the agent manages;
// any other device that wants credentials for its performance summary goes without it.
TEST_F(StatsCollectorTest, OnlyASupportedBuildIsEverSentTheMinerPassword) {
  struct Case {
    std::string what;
    std::string ip;
    bool managed;
    std::string build;
    bool unlocked;
  };
  const Case cases[] = {
      {"view-only, another build", "127.62.21.1", false, "stock", false},
      {"view-only, no build named", "127.62.21.2", false, "", false},
      {"managed, but another build", "127.62.21.3", true, "stock", false},
      {"managed, supported build", "127.62.21.4", true, "zelmar", true},
  };
  std::vector<MinerHandle> handles;
  for (const auto& c : cases) {
    MinerSpec spec{.ip = c.ip, .buildName = c.build, .perfSummaryNeedsBearer = true};
    handles.push_back(c.managed ? managedMiner(std::move(spec)) : discoveredMiner(std::move(spec)));
  }

  StatsCollector collector(service, http, options);
  collector.collectAndSendData(Context::background());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto stats = farm.stats(handles[i].ip);
    // Without this the test could pass for the wrong reason: a miner that was not asked for its
    // perf summary would have had no cause to demand an unlock.
    ASSERT_GE(stats.count(kPerf), 1u) << "the performance summary was asked for";
    EXPECT_EQ(stats.count(kUnlock), c.unlocked ? 1u : 0u);
    if (c.unlocked) continue;
    for (const auto& request : stats.recent) {
      // Searches the bodies of all recorded requests, not just the unlock route, so the password
      // may not slip out by another path either.
      EXPECT_THAT(request.body, Not(HasSubstr(kPassword))) << request.target;
      EXPECT_FALSE(request.hasHeader("Authorization")) << request.target;
    }
  }
}


// When the deadline cannot fit the farm it cuts other miners each cycle: those it cut (or that
// failed) last time go first the next, and view-only miners take their turn beside managed ones.
// Miners that hang stand for the slow ones; the deadline passes once the window has moved on to
// them, so which miners are cut depends only on the order they are asked in.
TEST_F(StatsCollectorTest, TheDeadlineNeverCutsTheSameMinersTwiceInARow) {
  options.deadline = 20s;
  std::vector<MinerHandle> all;
  for (int i = 1; i <= 8; ++i) all.push_back(managedMiner({.ip = "127.62.22." + std::to_string(i)}));
  for (int i = 11; i <= 14; ++i)
    all.push_back(discoveredMiner({.ip = "127.62.22." + std::to_string(i), .buildName = "stock"}));
  // The highest managed MACs and two view-only miners: last in MAC order, managed before view-only.
  const std::set<std::string> first{all[6].ip, all[7].ip, all[10].ip, all[11].ip};
  const auto delivered = [&](std::size_t before) {
    std::set<std::string> ips;
    const auto sent = uploads();
    // Uploads before this index belong to earlier cycles of the same test.
    for (std::size_t i = before; i < sent.size(); ++i) {
      for (const auto& [mac, record] : recordsByMac(ojson::parse(sent[i].body))) {
        for (const auto& m : all) {
          if (m.mac == mac) ips.insert(m.ip);
        }
      }
    }
    return ips;
  };
  // Counts the given miners that saw at least one connection since their statistics were last
  // reset.
  const auto asked = [&](const std::set<std::string>& ips) {
    std::size_t n = 0;
    for (const auto& ip : ips) n += farm.stats(ip).connections > 0 ? 1 : 0;
    return n;
  };
  options.minersInFlight = 4;
  StatsCollector collector(service, http, options);

  // Cycle 0: those four fail, every other miner is read.
  for (const auto& ip : first) farm.setFault(ip, Fault::Reset);
  collector.collectAndSendData(Context::background());
  std::set<std::string> rest;
  for (const auto& m : all) {
    if (!first.contains(m.ip)) rest.insert(m.ip);
  }
  ASSERT_EQ(delivered(0), rest);

  // Cycle 1, everyone but those four hanging: they are asked first, so they are read and the
  // deadline cuts the others.
  const auto cut = [&](const std::set<std::string>& hanging, const std::set<std::string>& expected) {
    for (const auto& m : all) {
      // Without the reset, connections from the previous cycle would satisfy asked() before this
      // cycle had reached the hanging miners.
      farm.resetStats(m.ip);
      if (hanging.contains(m.ip)) {
        farm.setFault(m.ip, Fault::Hang);
      } else {
        farm.clearFault(m.ip);
      }
    }
    const std::size_t before = uploads().size();
    std::thread cycle([&] { collector.collectAndSendData(Context::background()); });
    // Four hanging miners asked means four slots were freed by miners that were read.
    const bool movedOn = testsupport::eventually([&] { return asked(hanging) >= 4; });
    // The hanging miners now fill all four slots, so nothing can finish until the deadline passes,
    // and the result does not depend on how fast the threads run.
    clock->advance(options.deadline);
    cycle.join();
    // Checked after the join and not with an ASSERT before it: leaving the function with the
    // thread still joinable would terminate the process.
    EXPECT_TRUE(movedOn) << "the window never reached the hanging miners";
    EXPECT_EQ(delivered(before), expected);
  };
  {
    SCOPED_TRACE("cycle 1");
    // The four that failed are read first, and each slot they free goes to a hanging miner. The
    // deadline cuts those four, and the other four are not asked at all; both kinds count as cut.
    cut(rest, first);
  }
  // Cycle 2: the eight cut last time go first; now the four read last time hang.
  {
    SCOPED_TRACE("cycle 2");
    // All eight from last time pass through the four slots before the hanging ones take them,
    // including those that were merely not reached. In plain MAC order .7 and .8 would have
    // blocked two slots before any view-only miner had its turn.
    cut(first, rest);
  }
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(service.isManagedMAC(all[i].mac)) << "a slow miner stays managed";
}

// A list larger than one batch goes up in several uploads of the same shape, each within the
// batch size; together they carry exactly the records one upload carries for the same miners.
TEST(UploadBatchSetting, WholeMegabytesFromOneTo1024AndTheDefaultOtherwise) {
  constexpr std::size_t kDefault = std::size_t{64} << 20;
  struct Case {
    std::optional<std::string> value;
    std::size_t bytes;
  };
  // A value out of range falls back to the default and is not clamped: 1025 gives 64 MB, not 1024.
  // The text must be digits from end to end, so "8MB" and " 8" are not read as 8, and the twenty
  // nines do not fit into 64 bits.
  const Case cases[] = {
      {std::nullopt, kDefault}, {"", kDefault},     {"1", std::size_t{1} << 20}, {"16", std::size_t{16} << 20},
      {"1024", std::size_t{1024} << 20},            {"0", kDefault},             {"1025", kDefault},
      {"-5", kDefault},         {"8MB", kDefault},  {" 8", kDefault},            {"99999999999999999999", kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const auto getenv = [&](const std::string& name) -> std::optional<std::string> {
      return name == "TELEMETRY_BATCH_MB" ? c.value : std::nullopt;
    };
    EXPECT_EQ(uploadBatchBytesFromEnvironment(getenv), c.bytes);
  }
}

TEST_F(StatsCollectorTest, AListLargerThanABatchGoesUpInBatchesThatTogetherMakeTheWholeList) {
  std::set<std::string> managedMacs;
  for (int i = 1; i <= 5; ++i) managedMacs.insert(managedMiner({.ip = "127.62.23." + std::to_string(i)}).mac);
  for (int i = 11; i <= 13; ++i) discoveredMiner({.ip = "127.62.23." + std::to_string(i), .buildName = "stock"});

  StatsCollector whole(service, http, options);
  whole.collectAndSendData(Context::background());
  const auto single = uploads();
  ASSERT_EQ(single.size(), 2u) << "a farm that fits in one batch sends one upload per list";
  const auto managedRecords = recordsByMac(ojson::parse(single[0].body));
  const auto viewOnlyRecords = recordsByMac(ojson::parse(single[1].body));
  ASSERT_EQ(managedRecords.size(), 5u);
  ASSERT_EQ(viewOnlyRecords.size(), 3u);

  // About two records a batch.
  options.uploadBatchBytes = single[0].body.size() / 2;
  StatsCollector batched(service, http, options);
  batched.collectAndSendData(Context::background());
  const auto all = uploads();
  ASSERT_GT(all.size(), 2u);
  std::map<std::string, ojson> managed;
  std::map<std::string, ojson> viewOnly;
  std::size_t managedBatches = 0;
  std::uint64_t managedBytes = 0;
  // The first two uploads are those of the collector that sent each list whole.
  for (std::size_t i = 2; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& upload = all[i];
    EXPECT_LE(upload.body.size(), options.uploadBatchBytes);
    EXPECT_EQ(upload.contentType, "application/json");
    const ojson doc = ojson::parse(upload.body);
    EXPECT_EQ(keysOf(doc), std::vector<std::string>{"data"});
    const auto records = recordsByMac(doc);
    ASSERT_FALSE(records.empty());
    // The first record decides which list the batch belongs to; the loop below then holds every
    // other record to it.
    const bool isManaged = managedMacs.contains(records.begin()->first);
    managedBatches += isManaged ? 1 : 0;
    managedBytes += isManaged ? upload.body.size() : 0;
    for (const auto& [mac, record] : records) {
      EXPECT_EQ(managedMacs.contains(mac), isManaged) << "a batch holds one list only";
      // emplace reports false for a MAC it already holds, which catches a miner repeated across
      // batches. Within one batch recordsByMac would have merged it.
      EXPECT_TRUE((isManaged ? managed : viewOnly).emplace(mac, record).second) << mac << " sent twice";
    }
  }
  EXPECT_GE(managedBatches, 3u);
  EXPECT_GE(all.size() - 2 - managedBatches, 2u);
  // The same records as in the undivided upload, field by field, so splitting neither loses nor
  // alters a miner's documents.
  EXPECT_EQ(managed, managedRecords);
  EXPECT_EQ(viewOnly, viewOnlyRecords);
  EXPECT_EQ(batched.stats().lastCollected, 8u);
  // The byte count sums the bodies of all managed batches, not just the last.
  EXPECT_EQ(batched.stats().managed.bytes, managedBytes);
}


// The miner table shows when each miner's telemetry last reached the service and why the last
// cycle got nothing from it; the metrics count only miners whose documents were delivered.
TEST_F(StatsCollectorTest, TheMinerTableShowsWhenEachMinerWasLastDeliveredAndWhyItWasNot) {
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1797579000)};  // 2026-12-18T07:30:00Z
  // Captured by reference, so moving wall at the end of a step moves the collector's wall clock.
  // It is separate from the ManualClock, which stands still in this test.
  options.wallClock = [&wall] { return wall; };
  const auto good = managedMiner({.ip = "127.62.24.1"});
  const auto broken = managedMiner({.ip = "127.62.24.2"});
  // The table lists discovered miners, and managedMiner adds to the managed list only; without
  // this neither miner would have a row.
  service.SaveDiscoveredASICs({miners::DiscoveredASIC{.IP = good.ip, .MAC = good.mac, .BuildName = "zelmar"},
                               miners::DiscoveredASIC{.IP = broken.ip, .MAC = broken.mac, .BuildName = "zelmar"}},
                              false);
  StatsCollector collector(service, http, options);
  const auto rowOf = [&](const std::string& mac) {
    for (auto& row : service.GetDiscoveredMiners()) {
      if (row.MAC == mac) return row;
    }
    ADD_FAILURE() << mac << " is not listed";
    // After the failure is recorded an empty row is returned, so the remaining checks of the step
    // still run.
    return miners::MinerData{};
  };

  struct Step {
    std::string what;
    int uploadStatus;
    bool brokenMends;
    std::string goodDelivered, goodError;
    std::string brokenDelivered, brokenError;
    std::uint64_t collected;
  };
  // The steps run at 07:30, 07:31 and 07:32. In the second the good miner was read but its upload
  // refused: it keeps the delivery time 07:30, gets the upload's error, and lastCollected falls to
  // 0. The broken miner has no delivery time until the third step, where success also clears its
  // error.
  const Step steps[] = {
      {"one miner fails", 200, false, "2026-12-18T07:30:00Z", "", "",
       "failed to get summary data: endpoint returned status 503", 1},
      {"the upload is refused", 500, false, "2026-12-18T07:30:00Z",
       R"(upload failed: monitoring server returned status 500: {"error":"upload refused"})", "",
       "failed to get summary data: endpoint returned status 503", 0},
      {"both delivered", 200, true, "2026-12-18T07:32:00Z", "", "2026-12-18T07:32:00Z", "", 2},
  };
  farm.setFault(broken.ip, FaultSpec{.mode = Fault::ErrorStatus, .status = 503, .pathPrefix = std::string(kSummary)});
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    telemetryApi.setAnswer(step.uploadStatus);
    // The fault set before the loop lasts through the first two steps and is lifted for the third.
    if (step.brokenMends) farm.clearFault(broken.ip);
    collector.collectAndSendData(Context::background());

    const auto goodRow = rowOf(good.mac);
    const auto brokenRow = rowOf(broken.mac);
    EXPECT_EQ(goodRow.TelemetryDeliveredAt, step.goodDelivered);
    EXPECT_EQ(goodRow.TelemetryError, step.goodError);
    EXPECT_EQ(brokenRow.TelemetryDeliveredAt, step.brokenDelivered);
    EXPECT_EQ(brokenRow.TelemetryError, step.brokenError);
    const auto stats = collector.stats();
    EXPECT_EQ(stats.lastCollected, step.collected);
    // Seconds since the epoch. The timestamp moves with each cycle, including the one whose upload
    // was refused.
    EXPECT_EQ(stats.lastCycleTimestamp, std::chrono::duration<double>(wall.time_since_epoch()).count());
    wall += std::chrono::minutes(1);
  }
  // The REST listing and the push carry the same fields.
  const std::string listing = service.getMinersListing()->json;
  EXPECT_NE(listing.find(R"("telemetry_delivered_at":"2026-12-18T07:32:00Z")"), std::string::npos) << listing;
  // An empty error is left out of the listing instead of being written as an empty string. Both
  // miners were delivered in the last step, so the field must not occur at all.
  EXPECT_EQ(listing.find("telemetry_error"), std::string::npos) << listing;
}

}  // namespace
}  // namespace talvane::telemetry
