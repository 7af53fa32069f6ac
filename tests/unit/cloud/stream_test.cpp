// Streams against the in-process mock monitoring service: what each kind registers, the
// Control keep-alive, re-registration, health after the service or the agent ends the call,
// and the handler's one-start rule.
#include "cloud/stream.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "fakes/mock_cloud.h"
#include "unit/cloud/list_gateway.h"
#include "streaming.pb.h"

namespace {

using talvane::cloudtest::ListGateway;

using namespace std::chrono_literals;
using talvane::cloud::Stream;
using talvane::cloud::StreamOptions;
using talvane::cloud::StreamType;
using talvane::fakes::CloudStreamKind;
using talvane::fakes::MockCloud;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// An upper bound, not a delay: each wait returns as soon as its condition holds, so only a failing
// run spends the full ten seconds.
constexpr auto kWait = 10s;


// Bounded wait for a state the stream exposes only by polling.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  // The deadline is in real time even in tests that give the stream a ManualClock, so advancing
  // that clock neither shortens nor extends the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The predicate is tested before the deadline, so it runs at least once, and a state that
    // already holds succeeds even with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The mock tells apart only the control call and the API call, so Dynamic, the other type used
// here, maps to Api.
CloudStreamKind kindOf(StreamType type) {
  return type == StreamType::Control ? CloudStreamKind::Control : CloudStreamKind::Api;
}

// Member order matters. The stream is given a pointer to miners and talks to cloud, and members
// are destroyed in reverse, so declaring stream last makes it go first, while both are still
// alive.
struct Harness {
  MockCloud cloud;
  ListGateway miners;
  std::unique_ptr<Stream> stream;

  Harness(StreamType type, std::vector<std::string> macs, std::string key = "agent-key",
          StreamOptions options = {})
      : miners(std::move(macs), std::move(key)) {
    auto made = Stream::NewStream(type, cloud.address(), "node-7", talvane::cloud::streamDialOptions(cloud.address()),
                                  {&miners, {}}, options);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // creation is thrown and gtest reports it as a failure of the running test.
    if (!made) throw std::runtime_error(made.error().message);
    stream = std::move(*made);
  }

  // Starts the handler and waits for the first registration.
  talvane::fakes::CloudRegistration start() {
    // ASSERT is not possible in a function that returns a value, so these checks do not stop it.
    // If nothing registered in time, at(0) throws and ends the test instead of reading a missing
    // element.
    EXPECT_TRUE(stream->StartAsyncHandler("node-7"));
    EXPECT_TRUE(cloud.waitFor([&] { return !cloud.registrations().empty(); }, kWait));
    return cloud.registrations().at(0);
  }
};

struct RegistrationCase {
  std::string name;
  StreamType type;
  std::vector<std::string> macs;
  std::string key;
};

class RegistrationTest : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(RegistrationTest, FirstMessageRegistersManagedMACsWithTheKeyInMetadata) {
  const auto& c = GetParam();
  Harness h(c.type, c.macs, c.key);
  EXPECT_THAT(h.stream->id(), StartsWith(std::string(talvane::cloud::streamTypeName(c.type)) + "_node-7_"));
  const auto reg = h.start();

  EXPECT_EQ(reg.kind, kindOf(c.type));
  EXPECT_EQ(reg.nodeId, "node-7");
  EXPECT_THAT(reg.macs, ElementsAreArray(c.macs));
  const auto info = h.cloud.stream(reg.stream);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->hadApiKey);
  EXPECT_EQ(info->apiKey, c.key);

  // The two kinds register in different shapes: Control sends a typed registration message,
  // Dynamic wraps its registration in an HTTP-like request. The early return keeps Control cases
  // away from the request checks below.
  if (c.type == StreamType::Control) {
    ASSERT_FALSE(info->controlMessages.empty());
    const auto& first = info->controlMessages.front();
    ASSERT_TRUE(first.has_registration());
    EXPECT_TRUE(first.registration().agent_info().grpc_address().empty());
    EXPECT_TRUE(first.registration().agent_info().farm_hash_id().empty());
    return;
  }
  const auto& m = reg.api;
  EXPECT_EQ(m.stream_id(), h.stream->id());
  EXPECT_THAT(m.request_id(), StartsWith("register_"));
  EXPECT_GT(m.timestamp(), 0);
  const auto& r = m.http_request();
  EXPECT_EQ(r.method(), "REGISTER");
  EXPECT_EQ(r.path(), "/register");
  // For a registration this field carries the node ID, not the MAC of a miner; the MACs travel in
  // the X-MACs header.
  EXPECT_EQ(r.target_mac(), "node-7");
  EXPECT_EQ(r.timeout_seconds(), 30);
  // Compared as exact text rather than as parsed JSON, so the spaces after the colons and the
  // comma are part of what is expected.
  EXPECT_EQ(r.body(), R"({"nodeID": "node-7", "streamID": ")" + h.stream->id() + "\"}");
  std::string joined;
  // The separator is added only once something is in the string: two MACs give "A B" with no
  // leading or trailing space, and an empty list gives an empty string, for which the X-MACs
  // header is still expected.
  for (const auto& mac : c.macs) joined += (joined.empty() ? "" : " ") + mac;
  // Comparing whole maps makes an unexpected extra header fail the test as well as a missing or
  // wrong one.
  const std::map<std::string, std::string> headers(r.headers().begin(), r.headers().end());
  EXPECT_EQ(headers, (std::map<std::string, std::string>{
                         {"X-Stream-Type", "API"}, {"X-Agent-ID", "node-7"}, {"X-MACs", joined}}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RegistrationTest,
    ::testing::Values(
        RegistrationCase{"ControlTwoMACs", StreamType::Control, {"02:54:7F:01:00:01", "02:54:7F:01:00:02"}, "k-1"},
        RegistrationCase{"ControlNone", StreamType::Control, {}, ""},
        RegistrationCase{"DynamicTwoMACs", StreamType::Dynamic, {"02:54:7F:01:00:01", "02:54:7F:01:00:02"}, "k-2"},
        RegistrationCase{"DynamicNone", StreamType::Dynamic, {}, "k-3"}),
    [](const auto& info) { return info.param.name; });

// The keep-alive runs in simulated time: a manual clock stands in for 30 s periods. Whether a
// keep-alive was queued is told by a re-registration sent afterwards on the same call: messages
// leave in order, so once the service has it, every keep-alive queued before has arrived too.
TEST(StreamTest, ControlSendsAKeepAliveEvery30SecondsAfterRegistering) {
  auto clock = std::make_shared<talvane::ManualClock>();
  Harness h(StreamType::Control, {}, "k", StreamOptions{.clock = clock});
  const auto reg = h.start();
  // The keep-alive is armed once the registration has been written.
  ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));

  std::size_t marks = 0;
  auto keepAlivesAfter = [&](std::chrono::seconds step) {
    clock->advance(step);
    EXPECT_TRUE(h.stream->sendRegistration("node-7", {}, true));
    ++marks;
    // The first registration plus one for each mark sent so far: after the second step marks is 2,
    // so three registrations are awaited before the keep-alives are counted.
    EXPECT_TRUE(h.cloud.waitFor([&] { return h.cloud.registrations().size() == 1 + marks; }, kWait));
    return h.cloud.keepAlives(reg.stream).size();
  };
  // Totals are cumulative. The steps reach 29, 30, 59, 60 and 150 s, giving 0, 1, 1, 2 and 5
  // keep-alives. The last step crosses 90, 120 and 150 s at once and must yield all three, not a
  // single merged one. The marker sent at 29 s also shows that a re-registration does not restart
  // the period, as the keep-alive is still due at 30 s.
  struct Step {
    std::chrono::seconds advance;
    std::size_t total;  // keep-alives the service has seen since the registration
  } steps[] = {{29s, 0}, {1s, 1}, {29s, 1}, {1s, 2}, {90s, 5}};
  for (const auto& step : steps) {
    EXPECT_EQ(keepAlivesAfter(step.advance), step.total) << "after " << step.advance.count() << " s more";
  }

  const auto beats = h.cloud.keepAlives(reg.stream);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i].node_id(), "node-7");
    EXPECT_GT(beats[i].timestamp(), 0);
    if (i > 0) {
      // Neighbouring stamps may be equal, but they must not run backwards.
      EXPECT_GE(beats[i].timestamp(), beats[i - 1].timestamp());
    }
  }
  // The registration went first, before any keep-alive.
  const auto info = h.cloud.stream(reg.stream);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->controlMessages.front().has_registration());
  EXPECT_TRUE(h.stream->IsHealthy());

  // Closing the stream stops its keep-alive: nothing is left armed on the clock.
  ASSERT_TRUE(h.stream->Close());
  EXPECT_EQ(clock->pending(), 0u);
}

TEST(StreamTest, LastUseIsReadFromTheStreamsClock) {
  for (auto type : {StreamType::Control, StreamType::Dynamic}) {
    SCOPED_TRACE(std::string(talvane::cloud::streamTypeName(type)));
    auto clock = std::make_shared<talvane::ManualClock>();
    // The manual clock moves only when advanced, so this reading equals the time at which the
    // stream is created on the next line, and the comparisons can be exact.
    const auto created = clock->now();
    Harness h(type, {}, "k", StreamOptions{.clock = clock});
    EXPECT_EQ(h.stream->lastUsed(), created);
    clock->advance(600s);
    EXPECT_EQ(h.stream->lastUsed(), created) << "time alone is no use";
    // Marking the stream ready counts as a use and moves the last-use time to the clock's current
    // reading, 600 s after creation.
    h.stream->MarkReady();
    EXPECT_EQ(h.stream->lastUsed(), created + 600s);
  }
}

struct ReregisterCase {
  std::string name;
  StreamType type;
};

class ReregisterTest : public ::testing::TestWithParam<ReregisterCase> {};

TEST_P(ReregisterTest, SendsTheNewListOnTheSameCall) {
  Harness h(GetParam().type, {"AA:AA:AA:AA:AA:01"});
  const auto first = h.start();
  const std::vector<std::string> now = {"AA:AA:AA:AA:AA:01", "AA:AA:AA:AA:AA:02", "AA:AA:AA:AA:AA:03"};
  ASSERT_TRUE(h.stream->sendRegistration("node-7", now, true));
  ASSERT_TRUE(h.cloud.waitFor([&] { return h.cloud.registrations().size() >= 2; }, kWait));
  const auto second = h.cloud.registrations().at(1);
  EXPECT_EQ(second.stream, first.stream);
  EXPECT_THAT(second.macs, ElementsAreArray(now));
  // Only the Dynamic form is checked for a request ID. The first registration's ID starts with
  // "register_" and later ones with "reregister_"; neither is a prefix of the other, so the check
  // tells them apart.
  if (GetParam().type == StreamType::Dynamic) {
    EXPECT_THAT(second.api.request_id(), StartsWith("reregister_"));
  }
  // And with nothing managed any more, an empty list.
  ASSERT_TRUE(h.stream->sendRegistration("node-7", {}, true));
  ASSERT_TRUE(h.cloud.waitFor([&] { return h.cloud.registrations().size() >= 3; }, kWait));
  EXPECT_TRUE(h.cloud.registrations().at(2).macs.empty());
  EXPECT_TRUE(h.stream->IsHealthy());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReregisterTest,
                         ::testing::Values(ReregisterCase{"Control", StreamType::Control},
                                           ReregisterCase{"Dynamic", StreamType::Dynamic}),
                         [](const auto& info) { return info.param.name; });

TEST(StreamTest, SecondHandlerStartFailsAndLeavesTheFirstRunning) {
  // The short period, here on the default clock, lets the test see a keep-alive quickly instead of
  // waiting for the 30 s one.
  Harness h(StreamType::Control, {}, "k", StreamOptions{.keepAlivePeriod = 20ms});
  const auto reg = h.start();
  auto again = h.stream->StartAsyncHandler("node-7");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "handler already started");
  // A keep-alive arriving after the refused start shows that the first handler is still sending on
  // its call. The count below then shows that the refused start registered nothing of its own.
  ASSERT_TRUE(h.cloud.waitFor([&] { return h.cloud.keepAlives(reg.stream).size() >= 1; }, kWait));
  EXPECT_EQ(h.cloud.registrations().size(), 1u);
}

struct EndCase {
  std::string name;
  StreamType type;
  bool serviceEnds;  // true: the service ends the call; false: the agent closes the stream
};

class EndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndTest, EndedStreamIsUnhealthyAndStopsSending) {
  const auto& c = GetParam();
  Harness h(c.type, {});
  const auto reg = h.start();
  ASSERT_TRUE(h.stream->IsHealthy());
  // The agent learns of an end made by the service only when its call reports it, so health is
  // polled there. Its own Close must show at once, and it is the service's view of the call that
  // lags and has to be awaited.
  if (c.serviceEnds) {
    h.cloud.endAllStreams();
    EXPECT_TRUE(eventually([&] { return !h.stream->IsHealthy(); }));
  } else {
    ASSERT_TRUE(h.stream->Close());
    EXPECT_FALSE(h.stream->IsHealthy());  // at once, before the call notices
    EXPECT_TRUE(h.cloud.waitFor([&] { return !h.cloud.stream(reg.stream)->open; }, kWait));
  }
  // Whichever side ended the call, a later send must report failure rather than appear to succeed.
  EXPECT_FALSE(h.stream->sendRegistration("node-7", {}, true));
}

INSTANTIATE_TEST_SUITE_P(Cases, EndTest,
                         ::testing::Values(EndCase{"ControlByService", StreamType::Control, true},
                                           EndCase{"ControlByAgent", StreamType::Control, false},
                                           EndCase{"DynamicByService", StreamType::Dynamic, true},
                                           EndCase{"DynamicByAgent", StreamType::Dynamic, false}),
                         [](const auto& info) { return info.param.name; });

TEST(StreamTest, StreamClosedBeforeItsHandlerStartsEndsTheCall) {
  for (auto type : {StreamType::Control, StreamType::Dynamic}) {
    SCOPED_TRACE(std::string(talvane::cloud::streamTypeName(type)));
    Harness h(type, {});
    EXPECT_TRUE(h.stream->IsHealthy());
    ASSERT_TRUE(h.stream->Close());
    EXPECT_FALSE(h.stream->IsHealthy());
    (void)h.stream->StartAsyncHandler("node-7");
    // Destroying the stream before looking at the mock means no handler is left that could still
    // open a call or register after the checks.
    h.stream.reset();  // joins whatever was started
    EXPECT_TRUE(h.cloud.waitFor(
        [&] {
          // An empty list passes too, so the test accepts both a handler that never opened a call
          // and one whose call was opened and then ended.
          for (const auto& s : h.cloud.streams()) {
            if (s.open) return false;
          }
          return true;
        },
        kWait));
    EXPECT_TRUE(h.cloud.registrations().empty());
  }
}

TEST(StreamTest, RefusedCallEndsUnhealthy) {
  for (auto type : {StreamType::Control, StreamType::Dynamic}) {
    SCOPED_TRACE(std::string(talvane::cloud::streamTypeName(type)));
    // Harness does not fit here: it creates the stream in the same constructor as the mock,
    // leaving no point at which to set the refusal first, and its start() waits for a registration
    // that never comes.
    MockCloud cloud;
    cloud.refuseNewStreams(true);
    ListGateway miners({}, "k");
    auto made = Stream::NewStream(type, cloud.address(), "node-7", talvane::cloud::streamDialOptions(cloud.address()),
                                  {&miners, {}});
    ASSERT_TRUE(made);
    // Creating the stream and starting its handler both succeed although the service refuses the
    // call. The refusal shows only afterwards, as lost health, so callers cannot take a successful
    // start as proof of a connection.
    ASSERT_TRUE((*made)->StartAsyncHandler("node-7"));
    EXPECT_TRUE(eventually([&] { return !(*made)->IsHealthy(); }));
    EXPECT_TRUE(cloud.registrations().empty());
  }
}

TEST(StreamTest, MessageWithoutACaseIsSkippedAndTheLoopGoesOn) {
  Harness h(StreamType::Control, {});
  const auto reg = h.start();
  // A default-constructed message has no payload set, so the handler has no case to dispatch it
  // on.
  ASSERT_TRUE(h.cloud.sendControl(reg.stream, proto::OVRAMessage{}));
  proto::OVRAMessage beat;
  beat.mutable_keep_alive()->set_timestamp(1);
  ASSERT_TRUE(h.cloud.sendControl(reg.stream, beat));
  // A request after both still gets its answer (404: the gateway knows no miner).
  auto answer = h.cloud.controlRequest(
      reg.stream, talvane::fakes::controlHttpRequest("r-1", "AA:BB:CC:DD:EE:FF", "GET", "/api/v1/info"), kWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->http_response().status_code(), 404);
  EXPECT_TRUE(h.stream->IsHealthy());
}

TEST(StreamTest, DialOptionsCarryTheStreamWindowsAndKeepalive) {
  const auto o = talvane::cloud::streamDialOptions("127.0.0.1:50051");
  // 4 << 20 is 4194304 bytes, or 4 MiB, for each stream and for the connection as a whole. The
  // message limits below are 35 MiB: 35 * 1048576 = 36700160.
  EXPECT_EQ(o.streamWindowBytes, 4 << 20);
  EXPECT_EQ(o.connectionWindowBytes, 4 << 20);
  EXPECT_EQ(o.maxReceiveMessageBytes, 36700160);
  EXPECT_EQ(o.maxSendMessageBytes, 36700160);
  // Must be fatal, because the optional keepalive settings are dereferenced in the next lines.
  ASSERT_TRUE(o.keepalive);
  EXPECT_EQ(o.keepalive->time, 120s);
  EXPECT_EQ(o.keepalive->timeout, 45s);
  EXPECT_TRUE(o.keepalive->permitWithoutCalls);
  EXPECT_FALSE(o.tls);
}

}  // namespace
