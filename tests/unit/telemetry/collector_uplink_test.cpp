// The collector behind a slow uplink: while a full batch waits for the one on the wire, no
// miner is started, and that wait does not count against the collection deadline (up to the
// next cycle). Uploads are held by the mock service until the test lets them go; time is a
// ManualClock.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
#include "telemetry/stats_collector.h"

namespace talvane::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAgentKey = "agent-uplink-key-62";
constexpr std::string_view kPerf = "/api/v1/perf-summary";

// The upload route: counts the miners of each upload and holds every answer until released
// (the route stays the mock's until another replaces it).
class HeldUplink {
 public:
  explicit HeldUplink(fakes::MockMonitoringApi& api) {
    api.setRoute("POST", std::string(fakes::MockTelemetryApi::kPath), [this](const fakes::MonitoringRequest& r) {
      std::unique_lock lock(mu_);
      arrived_.push_back(fakes::summarizeUpload(r.body).miners);
      changed_.notify_all();
      changed_.wait_for(lock, testsupport::kWaitLimit, [&] { return released_ >= arrived_.size(); });
      return fakes::MockAnswer{.status = 200, .body = R"({"success":true})"};
    });
  }
  ~HeldUplink() { releaseAll(); }

  bool waitForUploads(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, testsupport::kWaitLimit, [&] { return arrived_.size() >= n; });
  }
  void releaseAll() {
    std::lock_guard lock(mu_);
    released_ = SIZE_MAX;
    changed_.notify_all();
  }
  std::size_t miners() {
    std::lock_guard lock(mu_);
    std::size_t total = 0;
    for (const auto n : arrived_) total += n;
    return total;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::size_t> arrived_;
  std::size_t released_ = 0;
};

class CollectorUplinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings settings = store->GetConfig();
    settings.ApiKey = kAgentKey;
    store->UpdateConfig(settings);
  }

  // The client trusts the mock's certificate; it reads SSL_CERT_FILE once, when it is made. One
  // engine, so that answers are handed over in one sequence.
  static std::unique_ptr<net::HttpClient> clientTrusting(const std::string& certFile) {
    const char* old = std::getenv("SSL_CERT_FILE");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("SSL_CERT_FILE", certFile.c_str(), 1);
    auto client = std::make_unique<net::HttpClient>(1);
    if (saved) {
      ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    return client;
  }

  fakes::MinerHandle managedMiner(const std::string& ip) {
    auto m = farm.add({.ip = ip, .apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}});
    service.AddManagedMAC(m.mac, m.ip);
    return m;
  }

  std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>(
      SettingsStoreOptions{.file = "unused.cfg"},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  fakes::MockMonitoringApi api{{.host = "127.62.255.253", .port = 0}};
  fakes::MinerFarm farm;
  std::unique_ptr<net::HttpClient> http = clientTrusting(api.certFile().string());
  miners::ASICService service{
      miners::ASICServiceOptions{.http = http.get(), .settings = store.get(), .supportedBuildNames = {"zelmar"}}};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TaskGroup pool{{.name = "pool"}};
};

// Four miners asked one at a time, each record a batch of its own. The first batch is held on
// the wire; the second fills, waits for it, and the third miner's record can go nowhere, so the
// fourth is not started. 25 s pass like that: past the 20 s deadline, which the wait moved on.
// Once the uplink takes the batches every miner is asked and delivered, unless the wait would run
// into the next cycle (an interval of 22 s here): then the deadline cuts the collection there,
// and what had arrived (three records) still goes up.
TEST_F(CollectorUplinkTest, WaitingForTheUplinkDoesNotCountAgainstTheDeadline) {
  struct Case {
    const char* name;
    std::chrono::seconds interval;
    std::size_t delivered;
    bool lastAsked;
  } cases[] = {
      {"the wait moves the deadline on", 60s, 4, true},
      {"but not into the next cycle", 22s, 3, false},
  };
  int block = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fakes::MinerHandle> miners;
    for (int i = 1; i <= 4; ++i) miners.push_back(managedMiner(fmt::format("127.62.30.{}", block * 10 + i)));
    StatsCollector collector(service, *http,
                             StatsCollectorOptions{.clock = clock,
                                                   .runOn = [this](std::function<void()> run) { pool.spawn(std::move(run)); },
                                                   .interval = c.interval,
                                                   .httpsBase = [this] { return api.baseUrl(); },
                                                   .minersInFlight = 1,
                                                   .uploadBatchBytes = 1});
    HeldUplink uplink(api);
    testsupport::LogCapture log;

    std::thread cycle([&] { collector.collectAndSendData(Context::background()); });
    // However the case ends, the cycle is let go and joined.
    struct Finish {
      std::thread& cycle;
      HeldUplink& uplink;
      ManualClock& clock;
      ~Finish() {
        uplink.releaseAll();
        if (cycle.joinable()) {
          clock.advance(120s);
          cycle.join();
        }
      }
    } finish{cycle, uplink, *clock};
    ASSERT_TRUE(uplink.waitForUploads(1));
    ASSERT_TRUE(farm.waitFor(miners[2].ip, [](const fakes::MinerStats& s) { return s.count(kPerf) == 1; }));
    // The third miner's last request has ended once only the held upload is pending; its answer
    // is handed over on the engine's one thread before that thread hands over any later one, so
    // once a request started now comes back, the third miner's record has been taken.
    ASSERT_TRUE(testsupport::eventually([&] { return http->pending() == 1; }));
    const auto probe = http->send(net::HttpRequest{.url = miners[2].url("/api/v1/info")});
    ASSERT_TRUE(probe) << probe.error().message;
    for (int s = 0; s < 25; ++s) clock->advance(1s);
    EXPECT_EQ(farm.stats(miners[3].ip).connections, 0u) << "no miner is started while a batch waits";
    uplink.releaseAll();
    cycle.join();

    EXPECT_EQ(uplink.miners(), c.delivered);
    EXPECT_EQ(collector.stats().lastCollected, c.delivered);
    EXPECT_EQ(farm.stats(miners[3].ip).connections > 0, c.lastAsked);
    if (c.lastAsked) {
      EXPECT_THAT(log.text(), Not(HasSubstr("Telemetry collection timed out")));
    } else {
      EXPECT_THAT(log.text(), HasSubstr("Telemetry collection timed out after 20s"));
    }
    for (const auto& m : miners) service.RemoveManagedMAC(m.mac);
    ++block;
  }
}

}  // namespace
}  // namespace talvane::telemetry
