// The sweep and the merge against simulated miners on 127.83.x.y port 80.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "fakes/miner_farm.h"
#include "miners/asic_service.h"
#include "net/http_client.h"
#include "support/captured_log.h"


namespace talvane::miners {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::FaultSpec;
using fakes::MinerSpec;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::system_clock;

std::unique_ptr<SettingsStore> makeStore(const std::string& parallelism) {
  auto store = std::make_unique<SettingsStore>(
      SettingsStoreOptions{.file = "unused.cfg"},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  Settings s;
  s.MaxParallelDiscoveryIP = parallelism;
  store->UpdateConfig(s);
  return store;
}

std::string ipOf(std::string_view prefix, int host) { return std::string(prefix) + std::to_string(host); }

class SweepTest : public ::testing::Test {
 protected:
  std::unique_ptr<ASICService> makeService(int probeParallelism = 20) {
    return std::make_unique<ASICService>(ASICServiceOptions{
        .http = &http,
        .settings = store.get(),
        .supportedBuildNames = {"zelmar"},
        .now = [this] { return clock.load(); },
        .probeParallelism = probeParallelism,
        .probeDeadline = 500ms,
    });
  }

  std::uint64_t connectionsTo(const std::vector<std::string>& ips) const {
    std::uint64_t total = 0;
    for (const auto& ip : ips) total += farm.stats(ip).connections;
    return total;
  }

  // Bounded poll: the farm reports per miner, the condition spans many miners.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  fakes::MinerFarm farm;
  net::HttpClient http;
  std::unique_ptr<SettingsStore> store = makeStore("400");
  std::atomic<Clock::time_point> clock{Clock::time_point(std::chrono::hours(500'000))};
  std::unique_ptr<ASICService> service = makeService();
};

TEST_F(SweepTest, FindsExactlyTheAddressesThatAnswerAsMiners) {
  const std::string p = "127.83.1.";
  farm.add({.ip = ipOf(p, 1)});
  farm.add({.ip = ipOf(p, 2), .mac = "02:54:e6:a5:01:f1", .hostname = "lower"});
  farm.add({.ip = ipOf(p, 3)});
  farm.setFault(ipOf(p, 3), Fault::EmptyMac);
  farm.add({.ip = ipOf(p, 4)});
  farm.setFault(ipOf(p, 4), Fault::Html);
  farm.add({.ip = ipOf(p, 5)});
  farm.setFault(ipOf(p, 5), Fault::InvalidJson);
  farm.add({.ip = ipOf(p, 6)});
  farm.setFault(ipOf(p, 6), FaultSpec{.mode = Fault::ErrorStatus, .status = 401});
  farm.add({.ip = ipOf(p, 7)});
  farm.setFault(ipOf(p, 7), Fault::Reset);
  // 127.83.1.8: nothing listens there.
  farm.add({.ip = ipOf(p, 9), .fwName = "Pello", .fwVersion = "1.2.7", .buildName = "stock"});

  talvane::testsupport::captureLog();
  // Ranges expand in order, an entry that does not expand is skipped, duplicates stay.
  auto found = service->DiscoverASICsWithContext(Context::background(), {" 127.83.1.1-9 ", "no-such-range", ipOf(p, 1)}, "");
  const std::string log = talvane::testsupport::capturedLog();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_THAT(log, HasSubstr("Checking 10 address(es)..."));

  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : *found) seen.emplace_back(r.IP, r.MAC);
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(std::pair{ipOf(p, 1), fakes::macForAddress(ipOf(p, 1))},
                                                    std::pair{ipOf(p, 1), fakes::macForAddress(ipOf(p, 1))},
                                                    std::pair{ipOf(p, 2), std::string("02:54:E6:A5:01:F1")},
                                                    std::pair{ipOf(p, 9), fakes::macForAddress(ipOf(p, 9))}));
  const auto nine = std::find_if(found->begin(), found->end(), [&](const auto& r) { return r.IP == ipOf(p, 9); });
  ASSERT_NE(nine, found->end());
  EXPECT_EQ(*nine, (DiscoveredASIC{.IP = ipOf(p, 9),
                                   .MAC = fakes::macForAddress(ipOf(p, 9)),
                                   .FwName = "Pello",
                                   .FwVersion = "1.2.7",
                                   .Model = "Antminer S19j Pro",
                                   .Platform = "aml",
                                   .InstallType = "nand",
                                   .BuildName = "stock",
                                   .Hostname = fakes::hostnameForAddress(ipOf(p, 9))}));
  EXPECT_THAT(service->GetDiscoveredMiners(), IsEmpty()) << "the query phase does not touch the registry";

  // A firmware filter keeps the matching miners only.
  auto filtered = service->DiscoverASICsWithContext(Context::background(), {"127.83.1.1-9"}, "nothing| PELLO 1.2");
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ((*filtered)[0].IP, ipOf(p, 9));
}

TEST_F(SweepTest, RangesThatDoNotExpandFailWithoutTouchingTheRegistry) {
  service->SaveDiscoveredASICs({DiscoveredASIC{.IP = "10.0.0.1", .MAC = "AA:00:00:00:00:01"}}, false);
  const auto before = service->GetDiscoveredMiners();
  auto found = service->DiscoverASICsWithContext(Context::background(), {"bogus-x", "1.2.3.4-5-6", "10.0.0.9-3"}, "");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "no valid IP addresses to scan");
  ASSERT_EQ(service->GetDiscoveredMiners().size(), before.size());
}

// A refused entry is skipped by every sweep but said once, with its reason, not at every
// periodic scan; a new list of ranges is reported afresh.
TEST_F(SweepTest, SkippedRangesAreLoggedOncePerEntry) {
  const std::vector<std::string> ranges = {"127.83.9.1/32", " 10.0.0.0/8 ", "1.2.3.4-5-6"};
  const auto countOf = [](const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string cidrLine = "Scan range '10.0.0.0/8' skipped: CIDR too large (>65536 addresses): 10.0.0.0/8";
  const std::string rangeLine =
      "Scan range '1.2.3.4-5-6' skipped: invalid range format: 1.2.3.4-5-6 (expected format: 192.168.0.1-255)";

  talvane::testsupport::captureLog();
  for (int sweep = 0; sweep < 3; ++sweep) ASSERT_TRUE(service->DiscoverASICsWithContext(Context::background(), ranges, ""));
  std::string log = talvane::testsupport::capturedLog();
  EXPECT_EQ(countOf(log, "Checking 1 address(es)..."), 3u) << log;
  EXPECT_EQ(countOf(log, cidrLine), 1u) << log;
  EXPECT_EQ(countOf(log, rangeLine), 1u) << log;

  talvane::testsupport::captureLog();
  ASSERT_TRUE(service->DiscoverASICsWithContext(Context::background(), {"127.83.9.1/32", "10.0.0.0/8"}, ""));
  log = talvane::testsupport::capturedLog();
  EXPECT_EQ(countOf(log, cidrLine), 1u) << log;
}

// Hanging miners hold every query they get, so the connections they saw are the queries
// that were started. Cancelling must end the held ones and start none of the queued ones.
TEST_F(SweepTest, ParallelismLimitsQueriesInFlightAndCancellationAbortsTheRest) {
  const std::string p = "127.83.2.";
  std::vector<std::string> ips;
  for (int host = 1; host <= 40; ++host) {
    ips.push_back(ipOf(p, host));
    farm.add({.ip = ips.back()});
    farm.setFault(ips.back(), Fault::Hang);
  }
  struct Case {
    std::string setting;
    std::uint64_t inFlight;
  };
  const Case cases[] = {{"25", 25}, {"abc", 40}, {"0", 40}, {"-5", 40}, {"", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE("max_parallel_discovery_ip='" + c.setting + "'");
    for (const auto& ip : ips) farm.resetStats(ip);
    service.reset();
    store = makeStore(c.setting);
    service = makeService();

    const Context scan = Context::background().withCancel();
    std::vector<DiscoveredASIC> partial{DiscoveredASIC{.IP = "stale"}};
    auto sweep = std::async(std::launch::async, [&] {
      return service->DiscoverASICsWithContext(scan, {"127.83.2.1-40"}, "", &partial);
    });
    ASSERT_TRUE(waitUntil([&] { return connectionsTo(ips) >= c.inFlight; })) << connectionsTo(ips);
    scan.cancel();
    // The miners never answer; only the abort can end the sweep before the 10 s request limit.
    ASSERT_EQ(sweep.wait_for(8s), std::future_status::ready);
    auto result = sweep.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(result.error().message, "context canceled");
    EXPECT_THAT(partial, IsEmpty());
    EXPECT_EQ(connectionsTo(ips), c.inFlight) << "queued addresses must not be asked after the cancel";
  }
}

// Each case: a miner found by a first sweep, then missing from a second one.
TEST_F(SweepTest, MergeKeepsProbesOrDropsMissingMiners) {
  enum class State { Answering, Refusing, Hanging };
  struct Case {
    const char* name;
    State state;
    std::chrono::seconds unseenFor;
    bool pruneMissing;
    bool managed;
    bool listed;
    bool probed;      // only observable while the miner accepts connections
    std::string logLine;  // "" when no removal is logged
  };
  const Case cases[] = {
      {"probe answers", State::Answering, 10s, false, false, true, true, ""},
      {"probe refused", State::Refusing, 10s, false, false, true, false, ""},
      {"probe times out", State::Hanging, 10s, false, false, false, true,
       "Miners list updated: found 1, kept 1, removed 0 stale / 1 offline"},
      {"unseen exactly 300 s is still probed", State::Answering, 300s, false, false, true, true, ""},
      {"unseen over 300 s", State::Answering, 301s, false, false, false, false,
       "Miners list updated: found 1, kept 1, removed 1 stale / 0 offline"},
      {"manual scan", State::Answering, 0s, true, false, false, false,
       "Miners list updated: found 1, kept 1, removed 1 stale / 0 offline"},
      {"manual scan, managed miner", State::Answering, 0s, true, true, false, false,
       "Miners list updated: found 1, kept 1, removed 1 stale / 0 offline"},
  };
  const std::string target = "127.83.3.1";
  const std::string other = "127.83.3.2";
  farm.add({.ip = target});
  farm.add({.ip = other});
  const DiscoveredASIC targetRecord{.IP = target, .MAC = fakes::macForAddress(target), .BuildName = "zelmar"};
  const DiscoveredASIC otherRecord{.IP = other, .MAC = fakes::macForAddress(other), .BuildName = "zelmar"};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    farm.clearFault(target);
    farm.setOnline(target, true);
    std::atomic<int> notified{0};
    std::string log;
    {
      service = makeService();
      service->SetOnManagedChanged([&] { notified.fetch_add(1); });
      service->SaveDiscoveredASICs({targetRecord, otherRecord}, false);
      service->AddHasKeyMAC(targetRecord.MAC, target);
      if (c.managed) service->AddManagedMAC(targetRecord.MAC, target);

      if (c.state == State::Refusing) farm.setOnline(target, false);
      if (c.state == State::Hanging) farm.setFault(target, Fault::Hang);
      clock.store(clock.load() + c.unseenFor);
      const auto asked = farm.stats(target).connections;

      talvane::testsupport::captureLog();
      service->SaveDiscoveredASICs({otherRecord}, c.pruneMissing);
      log = talvane::testsupport::capturedLog();

      const auto rows = service->GetDiscoveredMiners();
      const bool listed = std::any_of(rows.begin(), rows.end(), [&](const MinerData& r) { return r.IP == target; });
      EXPECT_EQ(listed, c.listed);
      EXPECT_EQ(rows.size(), c.listed ? 2u : 1u) << "never duplicated";
      if (c.state != State::Refusing) { EXPECT_EQ(farm.stats(target).connections > asked, c.probed); }
      const auto keyed = service->GetManagedMACs();
      EXPECT_EQ(std::count(keyed.begin(), keyed.end(), targetRecord.MAC), c.listed || c.managed ? 1 : 0);
      EXPECT_EQ(service->isManagedMAC(targetRecord.MAC), c.managed);
      // A removed miner keeps its address only while it is managed.
      EXPECT_EQ(service->GetIPByMAC(targetRecord.MAC), c.listed || c.managed ? target : "");
      if (c.logLine.empty()) {
        EXPECT_THAT(log, Not(HasSubstr("Miners list updated")));
      } else {
        EXPECT_THAT(log, HasSubstr(c.logLine));
      }
    }
    service.reset();  // waits for the notification tasks
    // Adding the managed MAC notifies once; losing the has-key mark once more.
    EXPECT_EQ(notified.load(), (c.managed ? 1 : 0) + (c.listed ? 0 : 1));
  }
  farm.setOnline(target, true);
}

TEST_F(SweepTest, OnlySilentProbesCountAsOffline) {
  const std::string p = "127.83.4.";
  std::vector<StaleCandidate> candidates;
  for (int host = 1; host <= 5; ++host) {
    farm.add({.ip = ipOf(p, host)});
    candidates.push_back({fakes::macForAddress(ipOf(p, host)), ipOf(p, host)});
  }
  farm.setFault(ipOf(p, 1), Fault::Hang);
  farm.setFault(ipOf(p, 3), Fault::Hang);
  farm.setFault(ipOf(p, 4), FaultSpec{.mode = Fault::Slow, .delay = 1500ms});
  farm.setOnline(ipOf(p, 5), false);  // refused: the device is there but not serving
  service = makeService(2);
  EXPECT_THAT(service->probeOfflineDiscoveredMACs(candidates),
              ::testing::ElementsAre(candidates[0].mac, candidates[2].mac, candidates[3].mac));
  EXPECT_THAT(service->probeOfflineDiscoveredMACs({}), IsEmpty());
}

// More candidates than probes at a time: every one is probed once, in batches, and only the
// silent ones come back.
TEST_F(SweepTest, ProbesBeyondTheParallelismAllRun) {
  const std::string p = "127.52.2.";
  std::vector<StaleCandidate> candidates;
  std::vector<std::string> silent;
  for (int host = 1; host <= 45; ++host) {
    const std::string ip = ipOf(p, host);
    farm.add({.ip = ip});
    candidates.push_back({fakes::macForAddress(ip), ip});
    if (host % 20 == 7) {
      farm.setFault(ip, Fault::Hang);
      silent.push_back(candidates.back().mac);
    } else if (host % 2 == 0) {
      farm.setOnline(ip, false);  // refused at once
    }
  }
  service = makeService(4);
  EXPECT_EQ(service->probeOfflineDiscoveredMACs(candidates), silent);
  for (int host = 1; host <= 45; host += 2) {
    EXPECT_EQ(farm.stats(ipOf(p, host)).connections, 1u) << ipOf(p, host);
  }
}

}  // namespace
}  // namespace talvane::miners
