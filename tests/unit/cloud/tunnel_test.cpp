// Tunnelled requests: the mock service sends requests on a Control or an API stream, the
// agent relays them to simulated miners and answers on the same stream with the same ID.
#include "cloud/tunnel.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/stream.h"
#include "fakes/miner_farm.h"
#include "fakes/mock_cloud.h"
#include "fakes/test_http_server.h"
#include "unit/cloud/farm_gateway.h"
#include "net/http_client.h"
#include "streaming.pb.h"

namespace {

using namespace std::chrono_literals;
using talvane::cloud::LocalRouteAnswer;
using talvane::cloud::Stream;
using talvane::cloud::StreamType;
using talvane::cloud::TunnelDeps;
using talvane::fakes::MinerFarm;
using talvane::fakes::MockCloud;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 20s;
using talvane::cloudtest::FarmGateway;
using talvane::cloudtest::kAgentKey;

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One agent stream of either kind against the mock service, with a farm behind it.
class TunnelFixture : public ::testing::TestWithParam<StreamType> {
 protected:
  void SetUp() override {
    talvane::fakes::MinerSpec spec;
    spec.ip = "127.66.0.1";
    spec.apiKeys = {{kAgentKey, "agent"}};
    miner_ = farm_.add(spec);
    spec.ip = "127.66.0.2";
    spec.apiKeys.clear();
    offline_ = farm_.add(spec);
    farm_.setOnline(offline_.ip, false);
    open(TunnelDeps{&miners_, {}});
  }

  void open(TunnelDeps deps) {
    stream_.reset();
    auto made = Stream::NewStream(GetParam(), cloud_.address(), "node-t",
                                  talvane::cloud::streamDialOptions(cloud_.address()), std::move(deps));
    ASSERT_TRUE(made) << made.error().message;
    stream_ = std::move(*made);
    const auto before = cloud_.registrations().size();
    ASSERT_TRUE(stream_->StartAsyncHandler("node-t"));
    ASSERT_TRUE(cloud_.waitFor([&] { return cloud_.registrations().size() > before; }, kWait));
    cloudStream_ = cloud_.registrations().back().stream;
  }

  // Sends one request on the stream and returns the answer with the same request ID.
  Answer request(const std::string& mac, const std::string& method, const std::string& path,
                 std::map<std::string, std::string> headers = {}, std::string body = {}) {
    const std::string id = "req-" + std::to_string(++counter_);
    Answer out;
    if (GetParam() == StreamType::Control) {
      auto message = talvane::fakes::controlHttpRequest(id, mac, method, path, std::move(headers), std::move(body));
      // The service may ask for chunking; the answer is still one whole message.
      message.mutable_http_request()->set_enable_chunked_response(true);
      message.mutable_http_request()->set_max_response_size_for_chunking(1);
      auto got = cloud_.controlRequest(cloudStream_, message, kWait);
      EXPECT_TRUE(got) << "no answer to " << id;
      if (!got) return out;
      EXPECT_EQ(got->request_id(), id);
      const auto& r = got->http_response();
      EXPECT_FALSE(r.is_chunked());
      EXPECT_EQ(r.chunk_number(), 0);
      EXPECT_FALSE(r.is_last_chunk());
      EXPECT_EQ(r.total_size(), 0);
      out = Answer{r.status_code(), {r.headers().begin(), r.headers().end()}, r.body()};
    } else {
      auto got = cloud_.apiRequest(
          cloudStream_,
          talvane::fakes::apiHttpRequest("svc-stream", id, mac, method, path, std::move(headers), std::move(body)),
          kWait);
      EXPECT_TRUE(got) << "no answer to " << id;
      if (!got) return out;
      EXPECT_EQ(got->request_id(), id);
      EXPECT_EQ(got->stream_id(), "svc-stream");
      EXPECT_GT(got->timestamp(), 0);
      EXPECT_EQ(got->http_response().processing_time_ms(), 0);
      const auto& r = got->http_response();
      out = Answer{r.status_code(), {r.headers().begin(), r.headers().end()}, r.body()};
    }
    return out;
  }

  static std::string errorText(const Answer& a) {
    EXPECT_EQ(a.headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
    const auto doc = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << a.body;
    if (!doc.is_object() || !doc.contains("error") || !doc["error"].is_string()) return {};
    return doc["error"].get<std::string>();
  }

  MinerFarm farm_{MinerFarm::Options{.port = 0}};
  talvane::net::HttpClient http_;
  FarmGateway miners_{farm_, http_};
  MockCloud cloud_;
  std::unique_ptr<Stream> stream_;
  int cloudStream_ = 0;
  talvane::fakes::MinerHandle miner_;
  talvane::fakes::MinerHandle offline_;
  int counter_ = 0;
};

TEST_P(TunnelFixture, GetReturnsTheMinersAnswerUnchangedAndSendsTheAgentKey) {
  // The same request made directly, for comparison.
  auto direct = http_.send(miners_.minerRequest("GET", miner_.ip, "/api/v1/info"));
  ASSERT_TRUE(direct);
  farm_.resetStats(miner_.ip);

  // Lower-case MAC with underscores still names the miner.
  std::string mac = miner_.mac;
  for (auto& c : mac) c = c == ':' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto a = request(mac, "GET", "/api/v1/info", {{"x-trace", "t-1"}});
  EXPECT_EQ(a.status, direct->status);
  EXPECT_EQ(a.body, direct->body);
  std::map<std::string, std::string> expected;
  for (const auto& [name, value] : direct->headers) {
    expected.try_emplace(talvane::cloud::canonicalHeaderName(name), value);
  }
  EXPECT_EQ(a.headers, expected);

  const auto stats = farm_.stats(miner_.ip);
  EXPECT_EQ(stats.lastApiKey, kAgentKey);
  const auto* seen = stats.last("/api/v1/info");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->header("X-Trace"), "t-1");
}

TEST_P(TunnelFixture, ApiKeyHeaderIsReplacedWhenAKeyIsStoredAndPassedThroughOtherwise) {
  struct Case {
    std::string stored;
    std::string received;
    int status;        // GET /api/v1/apikeys answers 200 only with an installed key
    std::string seen;  // what the miner got
  };
  const std::vector<Case> cases = {
      {kAgentKey, "intruder", 200, kAgentKey},
      {"", "intruder", 401, "intruder"},
      {"", kAgentKey, 200, kAgentKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored=" + c.stored + " received=" + c.received);
    miners_.setKey(c.stored);
    farm_.resetStats(miner_.ip);
    const auto a = request(miner_.mac, "GET", "/api/v1/apikeys", {{"x-api-key", c.received}});
    EXPECT_EQ(a.status, c.status);
    const auto stats = farm_.stats(miner_.ip);
    const auto* seen = stats.last("/api/v1/apikeys");
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->header("X-API-KEY"), c.seen);
  }
}

TEST_P(TunnelFixture, PostBodyReachesTheMiner) {
  const auto a = request(miner_.mac, "POST", "/api/v1/unlock", {{"Content-Type", "application/json"}},
                         R"({"pw": "rovan"})");
  EXPECT_EQ(a.status, 200);
  const auto doc = nlohmann::json::parse(a.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << a.body;
  EXPECT_TRUE(doc.contains("token"));
  const auto stats = farm_.stats(miner_.ip);
  const auto* seen = stats.last("/api/v1/unlock");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->body, R"({"pw": "rovan"})");
}

TEST_P(TunnelFixture, LargeBodyGoesOutAsSentWithTheWholeLimitForTheExchange) {
  // Past 1 MiB an HTTP client may ask the miner for "100 Continue" first; the relayed request
  // carries only what the service sent.
  const std::string body(2 * 1024 * 1024, 'x');
  farm_.resetStats(miner_.ip);
  const auto a = request(miner_.mac, "POST", "/api/v1/notes", {{"Content-Type", "text/plain"}}, body);
  EXPECT_NE(a.status, 0) << a.body;
  const auto stats = farm_.stats(miner_.ip);
  const auto* seen = stats.last("/api/v1/notes");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->header("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(seen->hasHeader("Expect"));
  // A miner slow to accept the connection still has the whole 30 s, not a shorter connect limit.
  const auto profile = miners_.lastProfile();
  EXPECT_EQ(profile.total, talvane::cloud::kTunnelRequestLimit);
  EXPECT_EQ(profile.connect, talvane::cloud::kTunnelRequestLimit);
}

TEST_P(TunnelFixture, MinerErrorStatusIsRelayedWhole) {
  talvane::fakes::FaultSpec fault;
  fault.mode = talvane::fakes::Fault::ErrorStatus;
  fault.status = 503;
  farm_.setFault(miner_.ip, fault);
  auto direct = http_.send(miners_.minerRequest("GET", miner_.ip, "/api/v1/summary"));
  ASSERT_TRUE(direct);
  const auto a = request(miner_.mac, "GET", "/api/v1/summary");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, direct->body);
}

TEST_P(TunnelFixture, UnknownMACIs404NamingTheMAC) {
  const std::vector<std::string> macs = {"AA:BB:CC:00:00:99", R"(AA"BB\CC)", ""};
  for (const auto& mac : macs) {
    SCOPED_TRACE(mac);
    const auto a = request(mac, "GET", "/api/v1/info");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(errorText(a), "ASIC MAC " + mac + " not found");
  }
}

TEST_P(TunnelFixture, UnreachableMinerIs502WithTheError) {
  const auto a = request(offline_.mac, "GET", "/api/v1/info");
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(errorText(a), StartsWith("Failed to execute request: failed to execute request: "));
  EXPECT_TRUE(stream_->IsHealthy());
}

TEST_P(TunnelFixture, HostChangingPathsAreRefusedWithoutContactingTheMiner) {
  const std::vector<std::string> paths = {
      "api/v1/info",
      "@127.66.0.9/api/v1/info",
      "//127.66.0.9/api/v1/info",
      "/\\127.66.0.9/api/v1/info",
      "http://127.66.0.9/api/v1/info",
      ":8080/api/v1/info",
      "/api/v1/info HTTP/1.1\r\nHost: 127.66.0.9",
      "/api/v1/info\tx",
      "/api/v1/info\x7f",
      "\\\\127.66.0.9/x",
  };
  farm_.resetStats(miner_.ip);
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto a = request(miner_.mac, "GET", path);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(errorText(a), "Invalid path: " + path);
  }
  EXPECT_EQ(farm_.stats(miner_.ip).connections, 0u);
}

// Once the path starts with one "/", nothing in it can name another host: an "@" or a URL in
// the query is the miner's business, and no path at all asks for the miner's root.
TEST_P(TunnelFixture, PathsThatKeepTheHostReachTheMinerAsSent) {
  struct Case {
    std::string path;    // as the service sends it
    std::string target;  // what the miner sees
    std::string route;   // the miner's path, without the query
  };
  const std::vector<Case> cases = {
      {"/api/v1/info?url=stratum+tcp://h:3333", "/api/v1/info?url=stratum+tcp://h:3333", "/api/v1/info"},
      {"/api/v1/info?user=ops@farm", "/api/v1/info?user=ops@farm", "/api/v1/info"},
      {"/pools/ops@farm", "/pools/ops@farm", "/pools/ops@farm"},
      {"/a\\b", "/a\\b", "/a\\b"},
      {"", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    farm_.resetStats(miner_.ip);
    const auto a = request(miner_.mac, "GET", c.path);
    EXPECT_NE(a.status, 400);
    EXPECT_NE(a.status, 502) << a.body;
    const auto stats = farm_.stats(miner_.ip);
    const auto* seen = stats.last(c.route);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->target, c.target);
  }
}

TEST_P(TunnelFixture, MethodIsGetWhenEmptyAndMustBeAToken) {
  struct Case {
    std::string method;
    int status;
    std::string seen;  // the method the miner got; empty: the miner is not asked
  };
  const std::vector<Case> cases = {
      {"", 200, "GET"},
      {"GET", 200, "GET"},
      {"GET /x HTTP/1.1", 502, ""},
      {"GE(T", 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("method=" + c.method);
    farm_.resetStats(miner_.ip);
    const auto a = request(miner_.mac, c.method, "/api/v1/info");
    EXPECT_EQ(a.status, c.status) << a.body;
    const auto stats = farm_.stats(miner_.ip);
    if (c.seen.empty()) {
      EXPECT_EQ(errorText(a), "Failed to execute request: failed to create request: invalid method \"" + c.method + "\"");
      EXPECT_EQ(stats.connections, 0u);
      continue;
    }
    const auto* seen = stats.last("/api/v1/info");
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->method, c.seen);
  }
}

// A CR or LF in a header would end it and pass the rest to the miner as headers of the
// service's choosing; names must be plain tokens for the same reason.
TEST_P(TunnelFixture, HeadersThatCouldSmuggleOthersAreRefusedWithoutContactingTheMiner) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"X-Trace", "t\r\nX-Injected: 1"},
      {"X-Trace", "t\nX-Injected: 1"},
      {"X-Trace", "t\rX-Injected: 1"},
      {"X-Trace", std::string("t\0u", 3)},
      {"X-Trace\r\nX-Injected", "1"},
      {"X Trace", "t"},
      {"X-Trace:", "t"},
      {"", "t"},
  };
  farm_.resetStats(miner_.ip);
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name + "=" + value);
    const auto a = request(miner_.mac, "GET", "/api/v1/info", {{"X-Good", "fine"}, {name, value}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(errorText(a), "Invalid header: " + name);
  }
  EXPECT_EQ(farm_.stats(miner_.ip).connections, 0u);

  // Tabs and bytes past ASCII are values a header may carry.
  const std::string value = "a\tb \xc3\xa9";
  const auto a = request(miner_.mac, "GET", "/api/v1/info", {{"x-note", value}});
  EXPECT_EQ(a.status, 200);
  const auto stats = farm_.stats(miner_.ip);
  const auto* seen = stats.last("/api/v1/info");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->header("X-Note"), value);
  EXPECT_FALSE(seen->hasHeader("X-Injected"));
}

TEST_P(TunnelFixture, LocalRouteAnswersFirstAndNoMinerIsAsked) {
  open(TunnelDeps{&miners_, [](const std::string& method, const std::string& path, const std::string& body)
                                -> std::optional<LocalRouteAnswer> {
                    if (method == "POST" && path == "/api/agent/firmware/install") {
                      return LocalRouteAnswer{202, R"({"accepted": )" + std::to_string(body.size()) + "}"};
                    }
                    return std::nullopt;
                  }});
  farm_.resetStats(miner_.ip);
  const auto local = request("00:00:00:00:00:00", "POST", "/api/agent/firmware/install", {}, "abc");
  EXPECT_EQ(local.status, 202);
  EXPECT_EQ(local.body, R"({"accepted": 3})");
  EXPECT_EQ(local.headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(farm_.stats(miner_.ip).connections, 0u);
  // Declined requests still reach the miner.
  EXPECT_EQ(request(miner_.mac, "GET", "/api/v1/info").status, 200);
}

// Received messages are handled on the thread that also writes every stream's messages: a
// handler that waited for a write of its own would wait for ever, so the wait is refused.
TEST_P(TunnelFixture, HandlerWaitingForAWriteIsRefusedInsteadOfHanging) {
  std::mutex mu;
  std::optional<talvane::Result<>> sent;
  open(TunnelDeps{&miners_, [&](const std::string&, const std::string&, const std::string&)
                                -> std::optional<LocalRouteAnswer> {
                    auto result = GetParam() == StreamType::Control ? stream_->Send(proto::AgentMessage{})
                                                                    : stream_->Send(proto::APIMessage{});
                    std::lock_guard lock(mu);
                    sent = std::move(result);
                    return LocalRouteAnswer{200, "{}"};
                  }});
  EXPECT_EQ(request(miner_.mac, "GET", "/api/v1/info").status, 200);
  std::lock_guard lock(mu);
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(*sent);
  EXPECT_THAT(sent->error().message, HasSubstr("cannot wait for a write"));
  EXPECT_TRUE(stream_->IsHealthy());
}

TEST_P(TunnelFixture, WithoutARegistryEveryRequestIs500) {
  open(TunnelDeps{nullptr, {}});
  const auto a = request(miner_.mac, "GET", "/api/v1/info");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(errorText(a), "ASICService not available");
}

TEST_P(TunnelFixture, ConcurrentRequestsAreAnsweredByTheirIDs) {
  talvane::fakes::FaultSpec fault;
  fault.mode = talvane::fakes::Fault::Slow;
  fault.delay = 300ms;
  fault.pathPrefix = "/api/v1/info";
  farm_.setFault(miner_.ip, fault);
  // The slow request is sent first; the fast one must not wait for it.
  std::vector<std::string> ids = {"slow-1", "fast-1"};
  if (GetParam() == StreamType::Control) {
    proto::OVRAMessage slow, fast;
    *slow.mutable_http_request() = talvane::fakes::controlHttpRequest("slow-1", miner_.mac, "GET", "/api/v1/info");
    *fast.mutable_http_request() = talvane::fakes::controlHttpRequest("fast-1", "00:00:00:00:00:01", "GET", "/x");
    ASSERT_TRUE(cloud_.sendControl(cloudStream_, slow));
    ASSERT_TRUE(cloud_.sendControl(cloudStream_, fast));
    ASSERT_TRUE(cloud_.waitFor(
        [&] {
          int n = 0;
          const auto info = cloud_.stream(cloudStream_);
          for (const auto& m : info->controlMessages) n += m.has_http_response();
          return n == 2;
        },
        kWait));
    std::vector<std::string> order;
    const auto info = cloud_.stream(cloudStream_);
    for (const auto& m : info->controlMessages) {
      if (m.has_http_response()) order.push_back(m.http_response().request_id());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"fast-1", "slow-1"}));
  } else {
    ASSERT_TRUE(cloud_.sendApi(cloudStream_, talvane::fakes::apiHttpRequest("s", "slow-1", miner_.mac, "GET",
                                                                             "/api/v1/info")));
    ASSERT_TRUE(cloud_.sendApi(cloudStream_, talvane::fakes::apiHttpRequest("s", "fast-1", "00:00:00:00:00:01",
                                                                             "GET", "/x")));
    ASSERT_TRUE(cloud_.waitFor(
        [&] {
          int n = 0;
          const auto info = cloud_.stream(cloudStream_);
          for (const auto& m : info->apiMessages) n += m.has_http_response();
          return n == 2;
        },
        kWait));
    std::vector<std::string> order;
    const auto info = cloud_.stream(cloudStream_);
    for (const auto& m : info->apiMessages) {
      if (m.has_http_response()) order.push_back(m.request_id());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"fast-1", "slow-1"}));
  }
}

// Answers that pile up while the stream is writing leave together: every one of a burst must
// arrive exactly once, the last one too (it closes the burst, so nothing is held back).
TEST_P(TunnelFixture, BurstOfRequestsIsAnsweredOncePerID) {
  constexpr int kRequests = 60;
  std::map<std::string, int> expected;  // ID -> status
  for (int i = 0; i < kRequests; ++i) {
    // Known and unknown MACs alternate: the 404s are answered at once as the request arrives,
    // the others once the miner answers, so answers join the queue from two sides.
    const bool known = i % 2 == 0;
    const std::string id = "burst-" + std::to_string(i);
    const std::string mac = known ? miner_.mac : "00:00:00:00:00:01";
    expected[id] = known ? 200 : 404;
    if (GetParam() == StreamType::Control) {
      proto::OVRAMessage message;
      *message.mutable_http_request() = talvane::fakes::controlHttpRequest(id, mac, "GET", "/api/v1/summary");
      ASSERT_TRUE(cloud_.sendControl(cloudStream_, message));
    } else {
      ASSERT_TRUE(cloud_.sendApi(cloudStream_, talvane::fakes::apiHttpRequest("s", id, mac, "GET", "/api/v1/summary")));
    }
  }
  const auto answers = [&] {
    std::map<std::string, std::vector<int>> got;  // ID -> statuses received
    const auto info = cloud_.stream(cloudStream_);
    for (const auto& m : info->controlMessages) {
      if (m.has_http_response()) got[m.http_response().request_id()].push_back(m.http_response().http_response().status_code());
    }
    for (const auto& m : info->apiMessages) {
      if (m.has_http_response()) got[m.request_id()].push_back(m.http_response().status_code());
    }
    return got;
  };
  ASSERT_TRUE(cloud_.waitFor([&] { return answers().size() == expected.size(); }, kWait));
  std::this_thread::sleep_for(50ms);  // a duplicate would come right behind
  const auto got = answers();
  for (const auto& [id, status] : expected) {
    ASSERT_EQ(got.count(id), 1u) << id;
    EXPECT_EQ(got.at(id), std::vector<int>{status}) << id;
  }
  EXPECT_TRUE(stream_->IsHealthy());
}

// A miner that never answers must not keep a closing stream alive: the stream is released at
// once, and the request is left to its own limit with nothing of the stream's to answer on.
TEST_P(TunnelFixture, StreamClosedWhileItsMinerHangsIsReleased) {
  farm_.setFault(miner_.ip, talvane::fakes::Fault::Hang);
  if (GetParam() == StreamType::Control) {
    proto::OVRAMessage message;
    *message.mutable_http_request() = talvane::fakes::controlHttpRequest("hung-1", miner_.mac, "GET", "/api/v1/info");
    ASSERT_TRUE(cloud_.sendControl(cloudStream_, message));
  } else {
    ASSERT_TRUE(cloud_.sendApi(cloudStream_, talvane::fakes::apiHttpRequest("s", "hung-1", miner_.mac, "GET",
                                                                             "/api/v1/info")));
  }
  ASSERT_TRUE(farm_.waitFor(miner_.ip, [](const auto& stats) { return stats.count("/api/v1/info") == 1; }, kWait));
  stream_.reset();  // returns once the gRPC call has ended, whatever the miner does
  const auto info = cloud_.stream(cloudStream_);
  ASSERT_TRUE(info);
  for (const auto& m : info->controlMessages) EXPECT_FALSE(m.has_http_response());
  for (const auto& m : info->apiMessages) EXPECT_FALSE(m.has_http_response());
}

INSTANTIATE_TEST_SUITE_P(Kinds, TunnelFixture, ::testing::Values(StreamType::Control, StreamType::Dynamic),
                         [](const auto& info) { return std::string(talvane::cloud::streamTypeName(info.param)); });

// ---- requests outliving their stream ------------------------------------------------------

// One miner whose answer the test holds back, and a record of how each request to it ended.
class HeldMinerGateway final : public talvane::cloud::MinerGateway {
 public:
  static constexpr auto kMAC = "02:34:00:00:00:01";

  explicit HeldMinerGateway(talvane::testing::TestHttpServer& server, talvane::net::HttpClient& http)
      : server_(server), http_(http) {}

  std::vector<std::string> GetTrulyManagedMACs() const override { return {}; }
  std::string GetIPByMAC(const std::string& mac) const override { return mac == kMAC ? "127.0.0.1" : ""; }
  std::string apiKey() const override { return kAgentKey; }
  talvane::net::HttpRequest minerRequest(std::string method, const std::string&, std::string path) const override {
    talvane::net::HttpRequest r;
    r.method = std::move(method);
    r.url = server_.url(path);
    return r;
  }
  void startToMiner(talvane::net::HttpRequest request, std::function<void(talvane::net::HttpResult)> done) override {
    http_.start(std::move(request), [this, done = std::move(done)](talvane::net::HttpResult result) {
      const std::string outcome = result ? "status " + std::to_string(result->status) + ": " + result->body
                                         : "error: " + result.error().message;
      done(std::move(result));  // the whole way back, answer included
      std::lock_guard lock(mu_);
      outcomes_.push_back(outcome);
      changed_.notify_all();
    });
  }

  // How the requests ended, once n of them have (empty when they did not in time).
  std::vector<std::string> outcomes(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kWait, [&] { return outcomes_.size() >= n; })) return {};
    return outcomes_;
  }

 private:
  talvane::testing::TestHttpServer& server_;
  talvane::net::HttpClient& http_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> outcomes_;
};

// Holds the miner's answers until released (or for a bounded time, so nothing hangs).
class AnswerGate {
 public:
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct OutlivedCase {
  std::string name;
  StreamType type;
  bool destroy;  // the stream object is gone, not only closed, when the miner answers
};

class OutlivingRequestTest : public ::testing::TestWithParam<OutlivedCase> {
 protected:
  void SetUp() override {
    server_.on("/api/v1/settings", [this](const std::string&, const std::string&) {
      gate_.pass();
      return talvane::testing::TestHttpServer::Reply{200, R"({"applied": true})"};
    });
    auto made = Stream::NewStream(GetParam().type, cloud_.address(), "node-o",
                                  talvane::cloud::streamDialOptions(cloud_.address()), TunnelDeps{&miners_, {}});
    ASSERT_TRUE(made) << made.error().message;
    stream_ = std::move(*made);
    ASSERT_TRUE(stream_->StartAsyncHandler("node-o"));
    ASSERT_TRUE(cloud_.waitFor([&] { return !cloud_.registrations().empty(); }, kWait));
    cloudStream_ = cloud_.registrations().back().stream;
  }
  void TearDown() override { gate_.release(); }

  AnswerGate gate_;  // outlives the server, whose thread may be waiting on it
  talvane::testing::TestHttpServer server_;
  HeldMinerGateway miners_{server_, http_};  // outlives the client, which ends its requests
  talvane::net::HttpClient http_;
  MockCloud cloud_;
  std::unique_ptr<Stream> stream_;
  int cloudStream_ = 0;
};

// A request the miner is already carrying out (a settings change, say) is not cut off when
// its stream closes: it runs to its end, and the answer, with nobody left to take it, is
// dropped without touching the stream.
TEST_P(OutlivingRequestTest, RequestWithItsMinerRunsToItsEndAndItsAnswerIsDropped) {
  const std::string id = "kept-1";
  if (GetParam().type == StreamType::Control) {
    proto::OVRAMessage message;
    *message.mutable_http_request() =
        talvane::fakes::controlHttpRequest(id, HeldMinerGateway::kMAC, "POST", "/api/v1/settings", {}, "{}");
    ASSERT_TRUE(cloud_.sendControl(cloudStream_, message));
  } else {
    ASSERT_TRUE(cloud_.sendApi(cloudStream_, talvane::fakes::apiHttpRequest("s", id, HeldMinerGateway::kMAC, "POST",
                                                                             "/api/v1/settings", {}, "{}")));
  }
  ASSERT_TRUE(server_.waitForActive(1, kWait));

  ASSERT_TRUE(stream_->Close());
  EXPECT_FALSE(stream_->IsHealthy());
  if (GetParam().destroy) stream_.reset();
  gate_.release();

  EXPECT_THAT(miners_.outcomes(1), ::testing::ElementsAre(R"(status 200: {"applied": true})"));
  const auto info = cloud_.stream(cloudStream_);
  ASSERT_TRUE(info);
  for (const auto& m : info->controlMessages) EXPECT_FALSE(m.has_http_response());
  for (const auto& m : info->apiMessages) EXPECT_FALSE(m.has_http_response());
  if (stream_) {
    EXPECT_FALSE(stream_->IsHealthy());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutlivingRequestTest,
                         ::testing::Values(OutlivedCase{"ControlClosed", StreamType::Control, false},
                                           OutlivedCase{"ControlDestroyed", StreamType::Control, true},
                                           OutlivedCase{"DynamicClosed", StreamType::Dynamic, false},
                                           OutlivedCase{"DynamicDestroyed", StreamType::Dynamic, true}),
                         [](const auto& info) { return info.param.name; });

// ---- pure helpers ------------------------------------------------------------------------

TEST(TunnelHelpersTest, TruncateBodyCutsOnlyPastTheLimit) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::string limit(2048, 'a');
  const std::vector<Case> cases = {
      {"", "(empty)"},
      {"x", "x"},
      {limit, limit},
      {limit + "b", limit + "..."},
      {std::string(5000, 'c'), std::string(2048, 'c') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(talvane::cloud::truncateBody(c.body), c.expected);
}

TEST(TunnelHelpersTest, SafePaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},
      {"/api/v1/info", true},
      {"/api/v1/metrics?from=1&to=2", true},
      {"/api/v1/logs-ws/status", true},
      {"/a%40b", true},
      {"/a@b", true},
      {"/x?u=https://evil/", true},
      {"/a\\b", true},
      {"/a b", true},
      {"", false},
      {"api", false},
      {"//evil", false},
      {"/\\evil", false},
      {"/a\tb", false},
      {"/a\x7f", false},
      {"/a\nb", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(talvane::cloud::isSafeMinerPath(path), safe) << path;
}

TEST(TunnelHelpersTest, JsonErrorEscapesAndCanonicalNames) {
  for (const std::string text : {"plain", "quote \" and backslash \\", "line\nbreak", "\x01 control"}) {
    const auto doc = nlohmann::json::parse(talvane::cloud::jsonError(text), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << text;
    EXPECT_EQ(doc["error"], text);
  }
  EXPECT_EQ(talvane::cloud::jsonError("ASIC MAC AA not found"), R"({"error": "ASIC MAC AA not found"})");
  const std::vector<std::pair<std::string, std::string>> names = {
      {"x-api-key", "X-Api-Key"}, {"CONTENT-TYPE", "Content-Type"}, {"etag", "Etag"}, {"X-MACs", "X-Macs"}};
  for (const auto& [in, out] : names) EXPECT_EQ(talvane::cloud::canonicalHeaderName(in), out);
}

}  // namespace
