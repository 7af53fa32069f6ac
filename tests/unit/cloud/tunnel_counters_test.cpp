// Tunnelled requests counted for the agent's metrics: every answer the service gets is counted
// once, in the class of its status, and a miner that cannot be reached counts as an error
// although the service is answered 502.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "cloud/tunnel.h"
#include "fakes/miner_farm.h"
#include "net/http_client.h"
#include "unit/cloud/farm_gateway.h"

namespace talvane::cloud {
namespace {

using namespace std::chrono_literals;

// Pins the status-to-class mapping with a table, then sends requests through resolveTunnelRequest
// against four simulated miners and compares the counters before and after each one. The fixture
// builds a farm per test in which one miner answers normally, one redirects, one fails and one is
// offline. Its resolve helper turns the answer callback into a blocking call, so a test can read
// the counters as soon as the status is back.
TEST(TunnelCountersTest, ClassOfAnAnswer) {
  // The failed flag outranks the status: 200 with it set is "error", just like 502. The edges are
  // pinned too: 299 and 599 keep their classes, while 199 and 600 fall into "error".
  const std::tuple<int, bool, std::string_view> cases[] = {
      {200, false, "2xx"},   {204, false, "2xx"},   {299, false, "2xx"}, {301, false, "3xx"},  {404, false, "4xx"},
      {422, false, "4xx"},   {500, false, "5xx"},   {599, false, "5xx"}, {502, true, "error"}, {200, true, "error"},
      {199, false, "error"}, {600, false, "error"}, {0, false, "error"}, {-1, false, "error"},
  };
  for (const auto& [status, failed, cls] : cases) {
    EXPECT_EQ(kTunnelAnswerClasses.at(tunnelAnswerClass(status, failed)), cls) << status << " failed=" << failed;
  }
}

class TunnelCountersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spec = [](const char* ip) {
      fakes::MinerSpec s;
      s.ip = ip;
      s.apiKeys = {{cloudtest::kAgentKey, "agent"}};
      return s;
    };
    good_ = farm_.add(spec("127.63.2.1"));
    moved_ = farm_.add(spec("127.63.2.2"));
    failing_ = farm_.add(spec("127.63.2.3"));
    offline_ = farm_.add(spec("127.63.2.4"));
    // Faults are set by the address in each handle, so the miners must be added first. The 302 and
    // 503 are answers a miner really gives; the offline miner gives none.
    farm_.setFault(moved_.ip, fakes::FaultSpec{.mode = fakes::Fault::ErrorStatus, .status = 302});
    farm_.setFault(failing_.ip, fakes::FaultSpec{.mode = fakes::Fault::ErrorStatus, .status = 503});
    farm_.setOnline(offline_.ip, false);
  }

  // Resolves one request to its end and returns the status the service would get.
  int resolve(const TunnelDeps& deps, const std::string& mac, const std::string& path) {
    std::promise<int> answered;
    auto status = answered.get_future();
    resolveTunnelRequest(deps, Context::background(), "test", TunnelRequest{.mac = mac, .method = "GET", .path = path},
                         [&answered](TunnelAnswer answer) { answered.set_value(answer.status); });
    // The wait is bounded because get() alone would block for ever if no answer came.
    if (status.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      // No case expects 0, so the caller's status check fails as well.
      return 0;
    }
    return status.get();
  }

  // Members are initialised in this order, and miners_ is built from farm_ and http_, so it must
  // stay below them.
  fakes::MinerFarm farm_{fakes::MinerFarm::Options{.port = 0}};
  net::HttpClient http_;
  cloudtest::FarmGateway miners_{farm_, http_};
  fakes::MinerHandle good_, moved_, failing_, offline_;
};

TEST_F(TunnelCountersFixture, EveryAnswerIsCountedOnceInItsClass) {
  const auto counters = std::make_shared<TunnelCounters>();
  const TunnelDeps deps{.miners = &miners_,
                        .localRoute = [](const std::string&, const std::string& path,
                                         const std::string&) -> std::optional<LocalRouteAnswer> {
                          if (path == "/api/agent/own") return LocalRouteAnswer{202, "{}"};
                          return std::nullopt;
                        },
                        .counters = counters};
  // Shares the counters but has no miners, which gives the 500 row.
  const TunnelDeps withoutRegistry{.counters = counters};
  struct Case {
    std::string what;
    const TunnelDeps* deps;
    std::string mac;
    std::string path;
    int status;
    std::string_view cls;
  } cases[] = {
      {"miner answers", &deps, good_.mac, "/api/v1/summary", 200, "2xx"},
      {"agent's own route", &deps, "", "/api/agent/own", 202, "2xx"},
      {"miner redirects", &deps, moved_.mac, "/api/v1/summary", 302, "3xx"},
      {"miner fails", &deps, failing_.mac, "/api/v1/summary", 503, "5xx"},
      {"unknown miner", &deps, "02:00:00:00:00:99", "/api/v1/summary", 404, "4xx"},
      {"refused path", &deps, good_.mac, "//127.63.2.9/x", 400, "4xx"},
      {"miner unreachable", &deps, offline_.mac, "/api/v1/summary", 502, "error"},
      {"no registry", &withoutRegistry, good_.mac, "/api/v1/summary", 500, "5xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters run on through all the rows, so only differences count: the second row finds
    // "2xx" at 1 and must leave it at 2.
    const TunnelCounts before = counters->snapshot();
    EXPECT_EQ(resolve(*c.deps, c.mac, c.path), c.status);
    // Read right after the answer, so a request has to be counted before its answer is handed
    // over.
    const TunnelCounts after = counters->snapshot();
    // Checking the other classes as well catches a double count: for the unreachable miner "error"
    // grows by 1 and "5xx" by 0.
    for (std::size_t i = 0; i < kTunnelAnswerClasses.size(); ++i) {
      const std::uint64_t added = kTunnelAnswerClasses[i] == c.cls ? 1 : 0;
      EXPECT_EQ(after.answers[i], before.answers[i] + added) << kTunnelAnswerClasses[i];
    }
  }
}

// A stream without counters (a tool, a test) relays as before.
TEST_F(TunnelCountersFixture, WithoutCountersRequestsAreStillRelayed) {
  EXPECT_EQ(resolve(TunnelDeps{.miners = &miners_}, good_.mac, "/api/v1/summary"), 200);
}

}  // namespace
}  // namespace talvane::cloud
