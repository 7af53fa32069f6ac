// The agent's own routes given to a stream manager: every tunnelled request that any of its
// streams receives (the Control stream and each API stream, also the ones a reconnection
// opens) is offered to them before a miner is looked up. What they handle is answered with
// their status and body as JSON; what they decline goes the miner's way as before.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/stream_manager.h"
#include "fakes/mock_cloud.h"
#include "streaming.pb.h"
#include "unit/cloud/list_gateway.h"

namespace {

using namespace std::chrono_literals;
using talvane::cloud::buildGrpcDialOptions;
using talvane::cloud::LocalRouteAnswer;
using talvane::cloud::StreamManager;
using talvane::cloud::StreamManagerDeps;
using talvane::cloud::StreamManagerOptions;
using talvane::cloudtest::ListGateway;
using talvane::fakes::CloudStreamKind;
using talvane::fakes::MockCloud;

// Upper limit for each single wait on the mock service, not for the whole test.
constexpr auto kWait = 15s;

// One call of the route handler, comparable as a whole so that a list of calls can be checked for
// content and order together.
struct Offered {
  std::string method;
  std::string path;
  std::string body;
  bool operator==(const Offered&) const = default;
};

// What came back through the tunnel, in one form for both stream kinds. The status stays 0 when no
// answer arrived, so a later comparison with 202 or 404 fails too.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Connects a real StreamManager to the mock service and sends requests down its streams. route()
// records what it is offered in offered_, and the checks compare that record with the answers the
// service got back. mu_ guards the record, as the manager may call route() from a thread other
// than the test's.
class LocalRouteOffer : public ::testing::Test {
 protected:
  // The routes handle one path and decline everything else.
  std::optional<LocalRouteAnswer> route(const std::string& method, const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    offered_.push_back({method, path, body});
    // The body is echoed into the answer, so a body of b1 gives {"took":"b1"}; this shows that the
    // request's body reached the handler.
    if (path == "/api/agent/firmware/install") return LocalRouteAnswer{202, R"({"took":")" + body + "\"}"};
    return std::nullopt;
  }

  // The manager is given a pointer to miners_ and a callback that captures this fixture, so it
  // must be finished before the fixture goes away.
  std::shared_ptr<StreamManager> connect() {
    StreamManagerOptions options;
    options.callDeadline = 5s;
    options.stream.connectWait = 5s;
    StreamManagerDeps deps{
        .tunnel = {.miners = &miners_,
                   .localRoute = [this](const std::string& m, const std::string& p,
                                        const std::string& b) { return route(m, p, b); }},
        .buildName = [] { return std::string("zelmar"); },
    };
    return StreamManager::NewStreamManager(cloud_.address(), "node-offer", buildGrpcDialOptions(cloud_.address()),
                                           deps, options);
  }

  // One Control stream and three API streams make up the full set, the four that
  // everyStreamOffers() insists on.
  bool poolsOpen() const {
    return cloud_.openStreams(CloudStreamKind::Control).size() == 1 && cloud_.openStreams(CloudStreamKind::Api).size() == 3;
  }

  // The service's name for an API stream, from its registration.
  std::string apiStreamId(int stream) const {
    // Stays empty until the stream has registered; callers use that to tell an open stream from a
    // usable one.
    std::string id;
    for (const auto& reg : cloud_.registrations()) {
      if (reg.stream == stream && reg.kind == CloudStreamKind::Api) id = reg.api.stream_id();
    }
    return id;
  }

  Answer ask(int stream, CloudStreamKind kind, const std::string& method, const std::string& path,
             const std::string& body) {
    // Ids are never reused within a test: a pass over four streams with two requests each uses
    // offer-1 to offer-8, and the pass after the reconnection starts at offer-9.
    const std::string id = "offer-" + std::to_string(++requests_);
    Answer out;
    if (kind == CloudStreamKind::Control) {
      auto got = cloud_.controlRequest(
          stream, talvane::fakes::controlHttpRequest(id, "02:00:00:00:00:01", method, path, {}, body), kWait);
      EXPECT_TRUE(got) << "no answer on Control stream " << stream;
      // A function that returns a value cannot use ASSERT_TRUE, so the failure is recorded above
      // and the empty answer returned here, before got is dereferenced.
      if (!got) return out;
      const auto& r = got->http_response();
      return Answer{r.status_code(), {r.headers().begin(), r.headers().end()}, r.body()};
    }
    // A request on an API stream has to name the stream by its registered id; one on the Control
    // stream does not.
    const std::string streamId = apiStreamId(stream);
    EXPECT_FALSE(streamId.empty()) << "API stream " << stream << " has not registered";
    auto got = cloud_.apiRequest(
        stream, talvane::fakes::apiHttpRequest(streamId, id, "02:00:00:00:00:01", method, path, {}, body), kWait);
    EXPECT_TRUE(got) << "no answer on API stream " << stream;
    if (!got) return out;
    const auto& r = got->http_response();
    return Answer{r.status_code(), {r.headers().begin(), r.headers().end()}, r.body()};
  }

  // Every open stream answers the handled path itself and sends the declined one on.
  void everyStreamOffers() {
    std::vector<std::pair<int, CloudStreamKind>> open;
    for (const int s : cloud_.openStreams(CloudStreamKind::Control)) open.emplace_back(s, CloudStreamKind::Control);
    for (const int s : cloud_.openStreams(CloudStreamKind::Api)) open.emplace_back(s, CloudStreamKind::Api);
    // Without this count, a missing stream would go unchecked and the loop could pass over an
    // empty list. A failure here leaves only this helper, not the test that called it.
    ASSERT_EQ(open.size(), 4u);
    for (const auto& [stream, kind] : open) {
      SCOPED_TRACE((kind == CloudStreamKind::Control ? "Control stream " : "API stream ") + std::to_string(stream));
      {
        // Each stream starts with an empty record. The lock ends with this block because route()
        // takes the same mutex while ask() waits for its answer.
        std::lock_guard lock(mu_);
        offered_.clear();
      }
      const Answer own = ask(stream, kind, "POST", "/api/agent/firmware/install", "b1");
      EXPECT_EQ(own.status, 202);
      EXPECT_EQ(own.body, R"({"took":"b1"})");
      EXPECT_EQ(own.headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
      // Declined: the MAC is looked up, and this gateway knows no miner.
      const Answer declined = ask(stream, kind, "GET", "/api/v1/summary?x=1", "");
      EXPECT_EQ(declined.status, 404);
      std::lock_guard lock(mu_);
      // Both requests must have been offered, in order and once each, with the query string still
      // part of the path. The declined one appears as well, which shows the routes were asked
      // before the miner lookup.
      EXPECT_EQ(offered_, (std::vector<Offered>{{"POST", "/api/agent/firmware/install", "b1"},
                                                {"GET", "/api/v1/summary?x=1", ""}}));
    }
  }

  MockCloud cloud_;
  ListGateway miners_{{}, "agent-key"};
  std::mutex mu_;
  std::vector<Offered> offered_;
  int requests_ = 0;
};

TEST_F(LocalRouteOffer, EveryStreamOfTheManagerOffersTheRequestAlsoAfterAReconnection) {
  auto manager = connect();
  ASSERT_TRUE(cloud_.waitFor([&] { return poolsOpen(); }, kWait));
  // An open stream may not have registered yet, and ask() needs the API streams' ids, so all four
  // registrations are awaited too.
  ASSERT_TRUE(cloud_.waitFor([&] { return cloud_.registrations().size() >= 4; }, kWait));
  everyStreamOffers();

  // Stream ids seen before the reconnection; an open stream whose id is not among them must be a
  // new one.
  std::set<int> before;
  for (const auto& s : cloud_.streams()) before.insert(s.id);
  manager->Reconnect(cloud_.address(), buildGrpcDialOptions(cloud_.address()));
  // The right number of open streams is not enough, since the old ones may still be open just
  // after Reconnect(). Every open stream must be new, and each API stream registered, before
  // requests are sent.
  const auto reopened = [&] {
    if (!poolsOpen()) return false;
    for (const auto kind : {CloudStreamKind::Control, CloudStreamKind::Api}) {
      for (const int s : cloud_.openStreams(kind)) {
        if (before.contains(s)) return false;
        if (kind == CloudStreamKind::Api && apiStreamId(s).empty()) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(cloud_.waitFor(reopened, kWait));
  everyStreamOffers();
  manager->Shutdown();
}

}  // namespace
