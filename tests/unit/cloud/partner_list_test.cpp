// The supported-build list: its address under the HTTPS base, one fetch against a loopback
// server playing the monitoring service, and the refresh in simulated time.
#include "cloud/partner_list.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/task_group.h"
#include "fakes/test_http_server.h"
#include "support/captured_log.h"
#include "support/eventually.h"

namespace talvane::cloud {
namespace {

using namespace std::chrono_literals;
using Reply = talvane::testing::TestHttpServer::Reply;

// A ceiling for waits in real time, not a delay: the waits that use it return as soon as their
// condition holds. The refresh schedule itself runs on a ManualClock and does not depend on it.
constexpr auto kWait = 20s;

// A trailing slash is dropped, and a base that already ends in /api/v1 does not get it twice. That
// ending counts only as whole path segments: /xapi/v1 is treated as an ordinary prefix and gets
// the full path appended.
TEST(PartnerList, URLUnderTheHTTPSBase) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"https://mon.example", "https://mon.example/api/v1/partners"},
      {"https://mon.example/", "https://mon.example/api/v1/partners"},
      {"https://mon.example/api/v1", "https://mon.example/api/v1/partners"},
      {"https://mon.example/api/v1/", "https://mon.example/api/v1/partners"},
      {"https://mon.example/edge", "https://mon.example/edge/api/v1/partners"},
      {"https://mon.example/xapi/v1", "https://mon.example/xapi/v1/api/v1/partners"},
      {"http://127.0.0.1:8443/api/v1", "http://127.0.0.1:8443/api/v1/partners"},
  };
  for (const auto& c : cases) EXPECT_EQ(partnerListURL(c.base), c.url) << c.base;
}

// The monitoring service's partner list, answering whatever the test last set.
class PartnerListTest : public ::testing::Test {
 protected:
  // Only the partner path is counted. Requests to /close and /hang do not pass through this
  // handler, so they leave requests and methods untouched.
  void SetUp() override {
    service.on("/api/v1/partners", [this](const std::string& method, const std::string&) {
      std::lock_guard lock(mu);
      ++requests;
      methods += method + " ";
      return reply;
    });
  }
  // Takes effect for requests handled afterwards; the handler returns a copy of the reply, so an
  // answer already on its way does not change.
  void answer(Reply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
  int requestCount() {
    std::lock_guard lock(mu);
    return requests;
  }
  // A fresh service per call, supporting just "zelmar", lets each case tell a replaced set from
  // one that was kept.
  static std::unique_ptr<miners::ASICService> registry() {
    return std::make_unique<miners::ASICService>(miners::ASICServiceOptions{.supportedBuildNames = {"zelmar"}});
  }

  talvane::testing::TestHttpServer service;
  net::HttpClient http;
  // Guards reply, requests and methods, which the server's handler uses while the test body sets
  // the next answer or reads the count.
  std::mutex mu;
  Reply reply;
  int requests = 0;
  std::string methods;
};

// A 200 answer holding a JSON object replaces the set as a whole, so "zelmar" goes even when the
// list is empty or absent. From " A ", "b" and "" remain "a" and "b"; the blank name is dropped.
TEST_F(PartnerListTest, SuccessfulAnswerReplacesTheSupportedBuilds) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> supported;  // afterwards
    std::vector<std::string> unsupported;
  } cases[] = {
      {"names are trimmed and lower-cased", {200, R"({"partners":[" A ","b",""]})"}, {"a", "b"}, {"zelmar", ""}},
      {"empty list", {200, R"({"partners":[]})"}, {}, {"zelmar"}},
      {"missing list", {200, R"({"other":1})"}, {}, {"zelmar"}},
  };
  for (const auto& c : cases) {
    auto asic = registry();
    answer(c.reply);
    fetchPartnersOnce(*asic, http, service.url("/api/v1/partners"));
    for (const auto& name : c.supported) EXPECT_TRUE(asic->isSupportedBuildName(name)) << c.name << ": " << name;
    for (const auto& name : c.unsupported) EXPECT_FALSE(asic->isSupportedBuildName(name)) << c.name << ": " << name;
  }
  // The handler adds a space after each method, so three fetches give exactly this text; a
  // repeated request or another method would show.
  EXPECT_EQ(methods, "GET GET GET ");
}

// The error replies carry a well-formed list with "x", so a fetch that ignored the status would be
// caught by "x" becoming supported. In ["x",7] one bad entry rejects the whole list: the valid "x"
// is not taken over either.
TEST_F(PartnerListTest, FailuresKeepTheSetAndStaySilent) {
  struct Case {
    const char* name;
    Reply reply;
    // Only the last case overrides this, to reach the server's /close; its empty Reply is then
    // never sent.
    std::string path = "/api/v1/partners";
  } cases[] = {
      {"server error", {500, R"({"partners":["x"]})"}},
      {"not found", {404, R"({"partners":["x"]})"}},
      {"not JSON", {200, "partners: x"}},
      {"not an object", {200, R"(["x"])"}},
      {"list of the wrong type", {200, R"({"partners":"x"})"}},
      {"name of the wrong type", {200, R"({"partners":["x",7]})"}},
      {"connection closed without answer", {}, "/close"},
  };
  for (const auto& c : cases) {
    auto asic = registry();
    answer(c.reply);
    talvane::testsupport::captureLog();
    fetchPartnersOnce(*asic, http, service.url(c.path));
    const std::string logged = talvane::testsupport::capturedLog();
    EXPECT_TRUE(asic->isSupportedBuildName("zelmar")) << c.name;
    EXPECT_FALSE(asic->isSupportedBuildName("x")) << c.name;
    EXPECT_EQ(logged, "") << c.name;
  }
}

// Rounds on a pool, as the agent runs them, under the owner's context.
TEST_F(PartnerListTest, RefreshPicksUpAChangedListUntilItsContextEnds) {
  auto asic = registry();
  auto clock = std::make_shared<ManualClock>();
  // Declared before the refresh, and so destroyed after it: the refresh hands its rounds to this
  // pool through a captured reference.
  TaskGroup pool;
  answer({200, R"({"partners":["first"]})"});
  const Context ctx = Context::background().withCancel();
  PartnerRefresh refresh(*asic, http,
                         {.url = service.url("/api/v1/partners"),
                          .clock = clock,
                          .runOn = [&pool](std::function<void()> run) { pool.spawn(std::move(run)); },
                          .parent = ctx});
  refresh.start();
  clock->runDue();
  // The clock only passes the round to the pool, so its result has to be awaited.
  EXPECT_TRUE(talvane::testsupport::eventually([&] { return asic->isSupportedBuildName("first"); }));
  // A later round picks up a changed list.
  answer({200, R"({"partners":["second"]})"});
  // Seeing "first" proves that the old answer was used, not that the round has returned. Emptying
  // the pool before the clock moves keeps the two rounds apart.
  pool.wait();
  clock->advance(kPartnerListPeriod);
  pool.wait();
  EXPECT_TRUE(asic->isSupportedBuildName("second"));
  EXPECT_FALSE(asic->isSupportedBuildName("first"));
  EXPECT_EQ(requestCount(), 2);

  // The owner's context ends the refresh as stop() does: no round after it.
  ctx.cancel();
  // Ten periods, so a schedule that merely slipped would still be noticed.
  clock->advance(10 * kPartnerListPeriod);
  pool.wait();
  EXPECT_EQ(requestCount(), 2);
}

TEST_F(PartnerListTest, EndOfTheContextAbandonsAFetchInFlight) {
  auto asic = registry();
  auto clock = std::make_shared<ManualClock>();
  TaskGroup pool;
  const Context ctx = Context::background().withCancel();
  PartnerRefresh refresh(*asic, http,
                         {.url = service.url("/hang"),
                          .clock = clock,
                          .runOn = [&pool](std::function<void()> run) { pool.spawn(std::move(run)); },
                          .parent = ctx});
  refresh.start();
  clock->runDue();
  // The cancel has to hit a request that has reached the server; cancelled earlier, the round
  // might never send one and the test would prove nothing.
  ASSERT_TRUE(service.waitForActive(1, kWait));
  ctx.cancel();
  // Waiting on a separate thread lets the test put a limit on pool.wait(), which takes none here.
  auto ended = std::async(std::launch::async, [&] { pool.wait(); });
  EXPECT_EQ(ended.wait_for(kWait), std::future_status::ready) << "the round ignores its context";
  EXPECT_TRUE(asic->isSupportedBuildName("zelmar"));
}

// Without runOn the rounds run inside runDue() and advance(), so counts can be checked directly
// after each call.
TEST_F(PartnerListTest, RefreshFetchesAtOnceThenEveryTwoMinutes) {
  auto asic = registry();
  auto clock = std::make_shared<ManualClock>();
  answer({200, R"({"partners":["first"]})"});
  PartnerRefresh refresh(*asic, http, {.url = service.url("/api/v1/partners"), .clock = clock});
  EXPECT_EQ(requestCount(), 0) << "fetched before it was started";
  refresh.start();
  clock->runDue();
  EXPECT_EQ(requestCount(), 1);
  EXPECT_TRUE(asic->isSupportedBuildName("first"));

  answer({200, R"({"partners":["second"]})"});
  // Stopping one second short and then adding that second pins the next round to exactly one
  // period.
  clock->advance(kPartnerListPeriod - 1s);
  EXPECT_EQ(requestCount(), 1);
  clock->advance(1s);
  EXPECT_EQ(requestCount(), 2);
  EXPECT_TRUE(asic->isSupportedBuildName("second"));
  EXPECT_FALSE(asic->isSupportedBuildName("first"));
  clock->advance(kPartnerListPeriod);
  EXPECT_EQ(requestCount(), 3);

  refresh.stop();
  clock->advance(10 * kPartnerListPeriod);
  EXPECT_EQ(requestCount(), 3) << "a stopped refresh fetched";
}

TEST_F(PartnerListTest, StoppingTheRefreshAbandonsAFetchInFlight) {
  auto asic = registry();
  auto clock = std::make_shared<ManualClock>();
  TaskGroup pool;
  // Held by pointer so that the test can destroy it in mid-fetch. No parent context is given, so
  // the destruction alone has to end the round.
  auto refresh = std::make_unique<PartnerRefresh>(
      *asic, http,
      PartnerRefreshOptions{.url = service.url("/hang"),
                            .clock = clock,
                            .runOn = [&pool](std::function<void()> run) { pool.spawn(std::move(run)); }});
  refresh->start();
  clock->runDue();
  ASSERT_TRUE(service.waitForActive(1, kWait));
  auto stopped = std::async(std::launch::async, [&] { refresh.reset(); });
  EXPECT_EQ(stopped.wait_for(kWait), std::future_status::ready) << "stopping waited for the service";
  EXPECT_TRUE(asic->isSupportedBuildName("zelmar"));
}

}  // namespace
}  // namespace talvane::cloud
