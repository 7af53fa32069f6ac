// The identity query, the reachability probe, build-name lookups and the failure
// classifiers; device cases run against simulated miners on 127.84.x.y port 80.
#include <cerrno>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "fakes/miner_farm.h"
#include "miners/asic_service.h"
#include "net/http_client.h"


namespace talvane::miners {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::FaultSpec;
using fakes::MinerSpec;

// ---- decoding --------------------------------------------------------------------------

TEST(ParseMinerInfo, ReadsTheIdentityFieldsAndUpperCasesTheMac) {
  // The decoys repeat "mac" and "model" under other parents, one of them even below a nested
  // system.network_status. The parser has to follow the path from the root and not take the first
  // member with a matching name.
  const auto info = parseMinerInfo(R"({
    "miner": "Tarko Miner", "model": "S19j Pro", "fw_name": "Tarko", "fw_version": "2.4.1",
    "algorithm": "sha256d", "platform": "aml", "install_type": "nand", "build_name": "Zelmar ",
    "extra": {"mac": "decoy", "system": {"network_status": {"mac": "decoy"}}},
    "list": [{"model": "decoy"}, "x", 1],
    "system": {"uptime": "3 days", "os": "GNU/Linux",
               "network_status": {"mac": "02-54-e6:a5:01:f1", "ip": "10.9.9.9", "hostname": "rig-7",
                                  "dns": ["127.0.0.53"]}}})");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->Miner, "Tarko Miner");
  EXPECT_EQ(info->Model, "S19j Pro");
  EXPECT_EQ(info->FwName, "Tarko");
  EXPECT_EQ(info->FwVersion, "2.4.1");
  EXPECT_EQ(info->Algorithm, "sha256d");
  EXPECT_EQ(info->Platform, "aml");
  EXPECT_EQ(info->InstallType, "nand");
  EXPECT_EQ(info->BuildName, "Zelmar ");  // as sent
  EXPECT_EQ(info->Uptime, "3 days");
  // This is the address the document reports about itself; parseMinerInfo is given no other.
  EXPECT_EQ(info->IP, "10.9.9.9");
  EXPECT_EQ(info->Hostname, "rig-7");
  EXPECT_EQ(info->MAC, "02-54-E6:A5:01:F1");  // only letters change
}

// The MAC is the one field a miner must have. A field of the wrong type counts as missing, which
// is harmless for the model but fatal for the MAC.
TEST(ParseMinerInfo, TreatsNonStringsAsAbsentAndRefusesWhatIsNotAMiner) {
  struct Case {
    std::string body;
    std::string error;  // "" when the document is accepted
    std::string model;  // expected model when accepted
  };
  // In the second row "model" appears twice and the later null wins over "S19", so the model ends
  // up empty. The third and sixth rows have a MAC outside system.network_status, where it does not
  // count.
  const Case cases[] = {
      {R"({"model": 5, "system": {"network_status": {"mac": "aa:bb"}}})", "", ""},
      {R"({"model": "S19", "model": null, "system": {"network_status": {"mac": "aa:bb"}}})", "", ""},
      {R"({"model": "S19", "system": "flat", "mac": "aa:bb"})", "MAC address is empty", ""},
      {R"({"system": {"network_status": {"mac": ""}}})", "MAC address is empty", ""},
      {R"({"system": {"network_status": {"mac": 12}}})", "MAC address is empty", ""},
      {R"({"system": {"mac": "aa:bb", "network_status": null}})", "MAC address is empty", ""},
      {"null", "MAC address is empty", ""},
      {"{}", "MAC address is empty", ""},
  };
  for (const auto& c : cases) {
    const auto info = parseMinerInfo(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(info) << c.body << ": " << info.error().message;
      EXPECT_EQ(info->Model, c.model) << c.body;
      // Each accepted row sends "aa:bb", so one expected value serves them all. It also shows that
      // the length of a MAC is not checked.
      EXPECT_EQ(info->MAC, "AA:BB") << c.body;
    } else {
      ASSERT_FALSE(info) << c.body;
      EXPECT_EQ(info.error().message, c.error) << c.body;
    }
  }
  // Documents that do not decode fail with the reader's error, not the missing-MAC one.
  for (const std::string body : {"", "<html><body>Welcome</body></html>", R"({"system": {"network_status": {"mac": "aa")",
                                 R"([{"system": {"network_status": {"mac": "aa:bb"}}}])", R"("aa:bb")", "42",
                                 R"({"system": {"network_status": {"mac": "aa:bb"}}} trailing)"}) {
    // An array, a string and a number are valid JSON but still fail as undecodable, even when the
    // array holds a complete miner. A bare null is different: in the table above it decodes and
    // then lacks a MAC.
    const auto info = parseMinerInfo(body);
    ASSERT_FALSE(info) << body;
    EXPECT_NE(info.error().message, "MAC address is empty") << body;
    EXPECT_FALSE(info.error().message.empty()) << body;
  }
}

TEST(GetBuildNameFromInfo, PrefersTheTopLevelStringThenTheInfoObject) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // An empty or non-string top-level name falls through to info.build_name. If that is no string
  // either, or the text is not a JSON object, the result is an empty string and not an error.
  const Case cases[] = {
      {"", ""},
      {R"({"build_name": "zelmar"})", "zelmar"},
      {R"({"build_name": "", "info": {"build_name": "tarko"}})", "tarko"},
      {R"({"info": {"build_name": "tarko"}})", "tarko"},
      {R"({"build_name": "top", "info": {"build_name": "nested"}})", "top"},
      {R"({"build_name": 7})", ""},
      {R"({"build_name": null, "info": {"build_name": 7}})", ""},
      {R"({"info": "tarko"})", ""},
      {R"([{"build_name": "tarko"}])", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBuildNameFromInfo(c.raw), c.want) << c.raw;
}

// Each permanent failure in the table is also offline, but not the other way round: timeouts are
// offline only. A refused or reset connection, a cancelled call and a bad answer are neither.
TEST(ErrorClassifiers, TellPermanentAndOfflineFailuresFromOthers) {
  struct Case {
    Error error;
    bool permanent;
    bool offline;
  };
  // Any one sign is enough. "connect failed" is classified by its error number, "limit passed" by
  // its kind, and "Network Is Unreachable" by its text, whose letter case does not matter.
  const Case cases[] = {
      {{"Get \"http://10.0.0.1:80/api/v1/info\": no route to host", ErrorKind::Unreachable, EHOSTUNREACH}, true, true},
      {{"connect failed", ErrorKind::Other, ENETDOWN}, true, true},
      {{"connect failed", ErrorKind::Other, ENETUNREACH}, true, true},
      {{"dial tcp 10.0.0.1:80: connect: No Route To Host", ErrorKind::Other, 0}, true, true},
      {{"Network Is Unreachable", ErrorKind::Other, 0}, true, true},
      {{"no such network interface", ErrorKind::Other, 0}, true, true},
      {{"unreachable network", ErrorKind::Other, 0}, true, true},
      {{"Get \"http://10.0.0.1:80/api/v1/info\": context deadline exceeded", ErrorKind::Timeout, 0}, false, true},
      {{"limit passed", ErrorKind::Timeout, 0}, false, true},
      {{"read tcp: i/o timeout", ErrorKind::Other, 0}, false, true},
      {{"Client.Timeout exceeded while awaiting headers", ErrorKind::Other, 0}, false, true},
      {{"connect Timed Out after 3000 ms", ErrorKind::Other, 0}, false, true},
      {{"context deadline exceeded", ErrorKind::Other, 0}, false, true},
      {{"Get \"http://10.0.0.1:80/api/v1/info\": connection refused", ErrorKind::Refused, ECONNREFUSED}, false, false},
      {{"context canceled", ErrorKind::Cancelled, 0}, false, false},
      {{"HTTP 401", ErrorKind::Other, 0}, false, false},
      {{"MAC address is empty", ErrorKind::Other, 0}, false, false},
      {{"[json.exception.parse_error.101] parse error", ErrorKind::Other, 0}, false, false},
      {{"connection reset by peer", ErrorKind::Other, ECONNRESET}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPermanentNetworkError(c.error), c.permanent) << c.error.message;
    EXPECT_EQ(isOfflineProbeError(c.error), c.offline) << c.error.message;
  }
}

// ---- against simulated miners ------------------------------------------------------------

std::unique_ptr<SettingsStore> makeStore() {
  return std::make_unique<SettingsStore>(
      SettingsStoreOptions{.file = "unused.cfg"},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
}

// Runs the service against simulated miners and adds a blocking form of the asynchronous query, so
// one table can check both forms.
class MinerQueriesTest : public ::testing::Test {
 protected:
  // The asynchronous query, waited for; also reports which thread completed it.
  Result<MinerInfo> queryAsync(const std::string& ip, const Context& ctx = Context::background(),
                               std::thread::id* completedOn = nullptr) {
    // The callback holds this local promise by reference, so the function must not return before
    // the callback has run.
    std::promise<std::pair<Result<MinerInfo>, std::thread::id>> done;
    auto future = done.get_future();
    service.getMinerInfoAsync(ctx, ip, [&done](Result<MinerInfo> r) {
      done.set_value({std::move(r), std::this_thread::get_id()});
    });
    // The miner profile's own 10 s limit ends every request; this only guards the test.
    if (future.wait_for(30s) != std::future_status::ready) {
      // Returning here would leave a late callback writing to a destroyed promise, so the process
      // is stopped after the failure has been recorded.
      ADD_FAILURE() << "query of " << ip << " never completed";
      std::abort();
    }
    // A future can be read once. The pair carries the result together with the id of the thread
    // that ran the callback.
    auto [result, thread] = future.get();
    if (completedOn != nullptr) *completedOn = thread;
    return result;
  }

  std::unique_ptr<SettingsStore> store = makeStore();
  fakes::MinerFarm farm;
  net::HttpClient http;
  // Uses http and the store through plain pointers, so it must stay declared after both in order
  // to be destroyed first.
  ASICService service{ASICServiceOptions{.http = &http, .settings = store.get(), .supportedBuildNames = {"zelmar"}}};
};

// Pins the limits that other tests here build on: two connections per host make a third request
// wait, and 10 s in total leaves room for slow miners.
TEST_F(MinerQueriesTest, MinerRequestsUseTheMinerProfile) {
  const net::HttpRequest request = service.minerRequest("POST", "10.1.2.3", "/api/v1/unlock");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://10.1.2.3:80/api/v1/unlock");
  EXPECT_EQ(request.profile.total, 10s);
  EXPECT_EQ(request.profile.connect, 3s);
  // Without reuse each request opens its own connection, so a miner's connection count can stand
  // for the number of requests that got through.
  EXPECT_FALSE(request.profile.reuseConnections);
  EXPECT_EQ(request.profile.maxConnectionsPerHost, 2);
  EXPECT_EQ(request.profile.expectContinue, 1s);
  EXPECT_EQ(request.profile.maxBodyBytes, kMinerAnswerLimit);
}

TEST_F(MinerQueriesTest, IdentityQueryOutcomes) {
  struct Case {
    std::string ip;
    FaultSpec fault;
    std::string error;          // exact text; "" for success
    std::string errorContains;  // for the JSON reader's own texts
  };
  // A row with both error columns empty expects success. The last row requires the URL in the
  // message, so that a broken connection can be traced to its device.
  const Case cases[] = {
      {"127.84.0.1", {}, "", ""},
      {"127.84.0.2", {.mode = Fault::ErrorStatus, .status = 401}, "HTTP 401", ""},
      {"127.84.0.3", {.mode = Fault::ErrorStatus, .status = 500}, "HTTP 500", ""},
      {"127.84.0.4", {.mode = Fault::EmptyMac}, "MAC address is empty", ""},
      {"127.84.0.5", {.mode = Fault::Html}, "", "parse error"},
      {"127.84.0.6", {.mode = Fault::InvalidJson}, "", "parse error"},
      // A device that sends a gigabyte where an identity belongs is refused as it starts.
      {"127.84.0.7", {.mode = Fault::HugeBody}, "", "exceeds the limit of 262144 bytes"},
      {"127.84.0.8", {.mode = Fault::ResetMidAnswer}, "", "\"http://127.84.0.8:80/api/v1/info\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // The MAC is given in lower case to show that the query returns it in upper case. The host
    // name contains the address, which ties each answer to the miner that was asked.
    farm.add({.ip = c.ip, .mac = "02:54:e6:a5:01:f1", .hostname = "rig-" + c.ip, .buildName = "zelmar"});
    farm.setFault(c.ip, c.fault);

    std::thread::id completedOn;
    // The blocking and the asynchronous form run one after the other against the same miner, and
    // the loop below holds both to the same outcome.
    const Result<MinerInfo> results[] = {service.getMinerInfoCtx(Context::background(), c.ip),
                                         queryAsync(c.ip, Context::background(), &completedOn)};
    EXPECT_NE(completedOn, std::this_thread::get_id()) << "completions run on the HTTP engine";
    for (const auto& info : results) {
      if (c.error.empty() && c.errorContains.empty()) {
        ASSERT_TRUE(info) << info.error().message;
        EXPECT_EQ(info->MAC, "02:54:E6:A5:01:F1");
        EXPECT_EQ(info->Hostname, "rig-" + c.ip);
        EXPECT_EQ(info->IP, c.ip);
        EXPECT_EQ(info->Model, "Antminer S19j Pro");
        EXPECT_EQ(info->FwName, "Tarko");
        EXPECT_EQ(info->FwVersion, "2.4.1");
        EXPECT_EQ(info->BuildName, "zelmar");
        EXPECT_EQ(info->Platform, "aml");
        EXPECT_EQ(info->InstallType, "nand");
        EXPECT_FALSE(info->Uptime.empty());
        // Skips the failure checks for this result only; the request checks after the inner loop
        // still run.
        continue;
      }
      ASSERT_FALSE(info);
      if (!c.error.empty()) {
        EXPECT_EQ(info.error().message, c.error);
      }
      if (!c.errorContains.empty()) {
        EXPECT_NE(info.error().message.find(c.errorContains), std::string::npos) << info.error().message;
      }
      // Error statuses, unreadable bodies and an answer cut off midway all come from a device that
      // is present, so none of them may count as offline.
      EXPECT_FALSE(isOfflineProbeError(info.error())) << "the device is there: " << info.error().message;
    }
    // The query is anonymous: no key and no token go to a device that is not yet known.
    const auto stats = farm.stats(c.ip);
    const auto* sent = stats.last("/api/v1/info");
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->method, "GET");
    EXPECT_FALSE(sent->hasHeader("X-API-KEY"));
    EXPECT_FALSE(sent->hasHeader("Authorization"));
    // 64u << 20 is 67,108,864 bytes, far above the limit of 262,144. The gap leaves room for data
    // already in the socket buffers when the reading stops.
    EXPECT_LT(stats.hugeBodyBytesSent, 64u << 20) << "an oversized answer is not read to its end";
  }
}

// The probe's deadline is far below the query's own limit, so a miner slower than the probe
// allows still answers a query. Here both are scaled down to keep the test short.
TEST_F(MinerQueriesTest, SlowMinerPassesTheQueryButFailsTheProbeAsOffline) {
  // The service below overrides the deadline, so the default is checked here on its own.
  EXPECT_EQ(ASICServiceOptions{}.probeDeadline, 2s);
  ASICService quick{ASICServiceOptions{.http = &http, .settings = store.get(), .probeDeadline = 200ms}};
  const std::string ip = "127.84.1.1";
  farm.add({.ip = ip});
  // 600 ms lies between the 200 ms probe deadline and the 10 s limit of a query. That gap is what
  // the test rests on, so keep the three in this order.
  farm.setFault(ip, FaultSpec{.mode = Fault::Slow, .delay = 600ms});

  // The background context brings no deadline of its own, so only the request's 10 s limit
  // applies.
  const auto info = quick.getMinerInfoCtx(Context::background(), ip);
  ASSERT_TRUE(info) << info.error().message;

  const auto probe = quick.probeMinerReachability(ip);
  ASSERT_FALSE(probe);
  EXPECT_TRUE(isOfflineProbeError(probe.error())) << probe.error().message;
  // The kind shows that the deadline ended the probe and not some other failure that also counts
  // as offline.
  EXPECT_EQ(probe.error().kind, ErrorKind::Timeout);
  // The stale-miner probes use the same deadline.
  EXPECT_EQ(quick.probeOfflineDiscoveredMACs({{"02:00:00:00:00:01", ip}}), std::vector<std::string>{"02:00:00:00:00:01"});
}

TEST_F(MinerQueriesTest, RefusedProbeIsNotOffline) {
  const std::string ip = "127.84.1.2";
  farm.add({.ip = ip});
  // Shows that the probe works while the miner is up, so the failure below can only come from
  // taking it offline.
  ASSERT_TRUE(service.probeMinerReachability(ip));
  farm.setOnline(ip, false);

  const auto probe = service.probeMinerReachability(ip);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().kind, ErrorKind::Refused) << probe.error().message;
  // A refusal is an answer from a machine at that address, so it is not taken as a sign that the
  // miner is gone.
  EXPECT_FALSE(isOfflineProbeError(probe.error())) << probe.error().message;
  EXPECT_FALSE(isPermanentNetworkError(probe.error())) << probe.error().message;
}

TEST_F(MinerQueriesTest, BuildNameLookupGivesTheNameAsSentOrNothing) {
  const std::string ip = "127.84.1.3";
  // The spaces and the capital letter must come back untouched. A caller that compares build names
  // has to normalise them itself.
  farm.add({.ip = ip, .buildName = " Zelmar-Pro "});
  EXPECT_EQ(service.GetBuildNameForIP(ip), " Zelmar-Pro ");
  // Without a MAC the identity query fails, and the lookup then gives an empty string. An
  // unreachable miner gives the same, so the caller cannot see why there is no name.
  farm.setFault(ip, Fault::EmptyMac);
  EXPECT_EQ(service.GetBuildNameForIP(ip), "");
  farm.setOnline(ip, false);
  EXPECT_EQ(service.GetBuildNameForIP(ip), "");
}

// Two hanging requests take both connections the profile allows to one miner. The third may
// connect only after one of them is cancelled.
TEST_F(MinerQueriesTest, AThirdRequestToOneMinerWaitsForAFreeConnection) {
  const std::string ip = "127.84.1.4";
  farm.add({.ip = ip});
  farm.setFault(ip, Fault::Hang);

  std::vector<Context> contexts;
  std::vector<std::future<Result<MinerInfo>>> results;
  for (int i = 0; i < 3; ++i) {
    // Each request has its own context, so the first can be cancelled without touching the others.
    contexts.push_back(Context::background().withCancel());
    // Shared with the callback, which runs after this pass of the loop is over and needs the
    // promise to be still alive.
    auto done = std::make_shared<std::promise<Result<MinerInfo>>>();
    results.push_back(done->get_future());
    service.getMinerInfoAsync(contexts.back(), ip, [done](Result<MinerInfo> r) { done->set_value(std::move(r)); });
  }
  // Makes a condition for waitFor. The count is of connections opened so far and not of those open
  // now, so it reaches 3 even though one has been closed by then.
  const auto connections = [](std::uint64_t n) {
    return [n](const fakes::MinerStats& s) { return s.connections >= n; };
  };
  // Both slots must be taken before the next check, or the missing third connection would prove
  // nothing.
  ASSERT_TRUE(farm.waitFor(ip, connections(2), 5s));
  EXPECT_FALSE(farm.waitFor(ip, connections(3), 300ms)) << "a third connection opened while two were busy";

  // Frees one slot. A cancelled request must end as Cancelled and not as offline, because it says
  // nothing about the miner.
  contexts[0].cancel();
  ASSERT_EQ(results[0].wait_for(5s), std::future_status::ready);
  const auto first = results[0].get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(isOfflineProbeError(first.error())) << first.error().message;
  EXPECT_TRUE(farm.waitFor(ip, connections(3), 5s)) << "the waiting request did not take the freed slot";

  // The miner would keep these two hanging until their own limit. They are cancelled and waited
  // for so that no request is still running when the fixture is torn down.
  contexts[1].cancel();
  contexts[2].cancel();
  for (int i = 1; i < 3; ++i) ASSERT_EQ(results[i].wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace talvane::miners
