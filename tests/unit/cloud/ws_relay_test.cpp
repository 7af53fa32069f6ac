// Miner WebSockets tunnelled through the Control stream: the mock service opens tunnels to
// simulated miners' logs WebSocket, sends data and eof frames, and counts the close notices it
// gets back. Every tunnel must end in exactly one notice, however it ends.
#include "cloud/ws_relay.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "cloud/stream.h"
#include "fakes/miner_farm.h"
#include "fakes/mock_cloud.h"
#include "net/http_client.h"
#include "streaming.pb.h"
#include "unit/cloud/farm_gateway.h"

namespace {

using namespace std::chrono_literals;
using talvane::cloud::Stream;
using talvane::cloud::StreamType;
using talvane::cloud::TunnelDeps;
using talvane::cloudtest::FarmGateway;
using talvane::cloudtest::kAgentKey;
using talvane::fakes::MinerFarm;
using talvane::fakes::MinerStats;
using talvane::fakes::MockCloud;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr auto kWait = 20s;
constexpr auto kUnknownMAC = "02:00:00:00:00:99";

// Stops the service from reading a stream: once armed, the service's reader stops at the next
// registration it receives and reads nothing more on that stream until released (or for a
// bounded time, so nothing hangs).
class ServiceHold {
 public:
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void observe(const talvane::fakes::CloudEvent& event) {
    if (event.type != talvane::fakes::CloudEvent::Type::Registration) return;
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    holding_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 3 * kWait, [&] { return released_; });
    holding_ = false;
  }
  bool waitHolding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool holding_ = false;
  bool released_ = false;
};

// The agent's I/O threads in small: two threads running one io_context, as the relay shares it
// with everything else.
class IoThreads {
 public:
  IoThreads() {
    for (auto& t : threads_) t = std::thread([this] { io.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io.get_executor()};
  std::thread threads_[2];
};

class WsRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    talvane::fakes::MinerSpec spec;
    spec.ip = "127.67.0.1";
    spec.apiKeys = {{kAgentKey, "agent"}};
    spec.logInterval = 20ms;
    miner_ = farm_.add(spec);
    spec.ip = "127.67.0.2";
    offline_ = farm_.add(spec);
    farm_.setOnline(offline_.ip, false);
    cloud_.setEventObserver([this](const talvane::fakes::CloudEvent& event) { hold_.observe(event); });
    open(TunnelDeps{&miners_, {}});
  }
  void TearDown() override { hold_.release(); }

  // Without I/O threads given (ownIo), the relay runs on a thread of its own.
  void open(TunnelDeps deps, bool ownIo = false) {
    stream_.reset();
    if (!ownIo) deps.io = &io_.io;
    auto made = Stream::NewStream(StreamType::Control, cloud_.address(), "node-ws",
                                  talvane::cloud::streamDialOptions(cloud_.address()), std::move(deps));
    ASSERT_TRUE(made) << made.error().message;
    stream_ = std::move(*made);
    const auto before = cloud_.registrations().size();
    ASSERT_TRUE(stream_->StartAsyncHandler("node-ws"));
    ASSERT_TRUE(cloud_.waitFor([&] { return cloud_.registrations().size() > before; }, kWait));
    cloudStream_ = cloud_.registrations().back().stream;
  }

  bool frame(const std::string& id, const std::string& mac, const std::string& data, bool eof = false) {
    proto::WsFrameWithId f;
    f.set_request_id(id);
    f.mutable_ws_frame()->set_mac(mac);
    f.mutable_ws_frame()->set_data(data);
    f.mutable_ws_frame()->set_eof(eof);
    return cloud_.sendWsFrame(cloudStream_, f);
  }

  // Frames the service received for one tunnel, in order.
  std::vector<proto::WsFrameWithId> framesOf(const std::string& id) const {
    std::vector<proto::WsFrameWithId> out;
    for (auto& f : cloud_.wsFrames(cloudStream_)) {
      if (f.request_id() == id) out.push_back(std::move(f));
    }
    return out;
  }
  std::vector<std::string> dataOf(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& f : framesOf(id)) {
      if (!f.ws_frame().eof()) out.push_back(f.ws_frame().data());
    }
    return out;
  }
  std::vector<proto::WsFrameWithId> noticesOf(const std::string& id) const {
    std::vector<proto::WsFrameWithId> out;
    for (auto& f : framesOf(id)) {
      if (f.ws_frame().eof()) out.push_back(std::move(f));
    }
    return out;
  }

  // The relay handles frames in order per tunnel and on one thread: once a later opening that
  // fails at once has been answered, whatever the earlier events produced has been sent too.
  void barrier() {
    const std::string probe = "probe-" + std::to_string(++probes_);
    ASSERT_TRUE(frame(probe, kUnknownMAC, ""));
    ASSERT_TRUE(cloud_.waitFor([&] { return !noticesOf(probe).empty(); }, kWait)) << "no answer to " << probe;
  }

  // Waits for the tunnel's first close notice, lets anything that would follow it arrive, and
  // returns every notice of the tunnel.
  std::vector<proto::WsFrameWithId> settledNotices(const std::string& id) {
    EXPECT_TRUE(cloud_.waitFor([&] { return !noticesOf(id).empty(); }, kWait)) << "no close notice for " << id;
    barrier();
    return noticesOf(id);
  }

  void expectOneNotice(const std::string& id, const std::string& mac) {
    const auto notices = settledNotices(id);
    ASSERT_EQ(notices.size(), 1u) << id;
    EXPECT_EQ(notices[0].ws_frame().mac(), mac);
    EXPECT_TRUE(notices[0].ws_frame().data().empty());
  }

  bool minerWaits(const std::function<bool(const MinerStats&)>& pred, const std::string& ip = {}) {
    return farm_.waitFor(ip.empty() ? miner_.ip : ip, pred, kWait);
  }

  // Opens a tunnel to the good miner and waits for its first log line.
  void openTunnel(const std::string& id, const std::string& path = {}) {
    ASSERT_TRUE(frame(id, miner_.mac, path));
    ASSERT_TRUE(cloud_.waitFor([&] { return !dataOf(id).empty(); }, kWait)) << "no data on " << id;
  }

  MinerFarm farm_{MinerFarm::Options{.port = 0}};
  talvane::net::HttpClient http_;
  FarmGateway miners_{farm_, http_};
  ServiceHold hold_;  // outlives the service, whose reader may be waiting on it
  IoThreads io_;      // outlives the stream, whose relay runs there
  MockCloud cloud_;
  std::unique_ptr<Stream> stream_;
  int cloudStream_ = 0;
  talvane::fakes::MinerHandle miner_;
  talvane::fakes::MinerHandle offline_;
  int probes_ = 0;
};

struct OpenCase {
  std::string name;
  std::string openingData;  // the first frame's data
  std::string key;          // the agent's stored key
  std::string path;         // what the miner sees
};

class WsRelayOpenTest : public WsRelayTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(WsRelayOpenTest, MinerLinesReachTheServiceAndServiceDataReachesTheMiner) {
  const auto& c = GetParam();
  miners_.setKey(c.key);
  farm_.update(miner_.ip, [&](auto& spec) { spec.logsNeedKey = !c.key.empty(); });
  openTunnel("t-1", c.openingData);

  auto stats = farm_.stats(miner_.ip);
  EXPECT_EQ(stats.logSessions, 1u);
  EXPECT_EQ(stats.lastLogPath, c.path);
  EXPECT_EQ(stats.lastLogApiKey, c.key);
  const auto* handshake = stats.last(c.path);
  ASSERT_NE(handshake, nullptr);
  EXPECT_EQ(handshake->hasHeader("x-api-key"), !c.key.empty());
  EXPECT_FALSE(handshake->hasHeader("User-Agent"));

  for (const auto& f : framesOf("t-1")) {
    EXPECT_EQ(f.ws_frame().mac(), miner_.mac);
    EXPECT_FALSE(f.ws_frame().eof());
  }
  EXPECT_THAT(dataOf("t-1").front(), HasSubstr("INFO [chain"));

  // Service data goes to the miner as one message each; the miner echoes it back. The opening
  // frame's data was a path and never reached the miner.
  ASSERT_TRUE(frame("t-1", miner_.mac, "hello-1"));
  ASSERT_TRUE(frame("t-1", miner_.mac, std::string("\x00\x01\xff", 3)));
  ASSERT_TRUE(cloud_.waitFor(
      [&] {
        const auto data = dataOf("t-1");
        return std::count(data.begin(), data.end(), std::string("\x00\x01\xff", 3)) == 1;
      },
      kWait));
  EXPECT_THAT(dataOf("t-1"), Contains("hello-1"));
  EXPECT_THAT(farm_.stats(miner_.ip).logMessages, ElementsAre("hello-1", std::string("\x00\x01\xff", 3)));
  EXPECT_TRUE(noticesOf("t-1").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WsRelayOpenTest,
    ::testing::Values(OpenCase{"DefaultPathWithKey", "", kAgentKey, "/api/v1/logs-ws/status"},
                      OpenCase{"PathFromFirstFrame", "/api/v1/logs-ws/kernel?lines=5", kAgentKey,
                               "/api/v1/logs-ws/kernel"},
                      OpenCase{"NoStoredKeyNoHeader", "", "", "/api/v1/logs-ws/status"}),
    [](const auto& info) { return info.param.name; });

TEST_F(WsRelayTest, ServiceEofClosesTheMinerSessionWithOneNotice) {
  openTunnel("t-eof");
  ASSERT_TRUE(frame("t-eof", miner_.mac, "", true));
  expectOneNotice("t-eof", miner_.mac);
  EXPECT_TRUE(minerWaits([](const MinerStats& s) { return s.logSessionsEnded == 1; }));

  // An eof for a tunnel that does not exist (any more) does nothing.
  ASSERT_TRUE(frame("t-eof", miner_.mac, "", true));
  ASSERT_TRUE(frame("never-opened", miner_.mac, "", true));
  barrier();
  EXPECT_EQ(noticesOf("t-eof").size(), 1u);
  EXPECT_TRUE(framesOf("never-opened").empty());
  EXPECT_EQ(farm_.stats(miner_.ip).logSessions, 1u);
}

TEST_F(WsRelayTest, MinerClosingEndsTheTunnelWithOneNotice) {
  // Normal closures and an error code alike: the service learns once that the tunnel ended.
  for (const std::uint16_t code : {1000, 1001, 1011}) {
    SCOPED_TRACE(code);
    const std::string id = "t-close-" + std::to_string(code);
    openTunnel(id);
    const auto ended = farm_.stats(miner_.ip).logSessionsEnded;
    ASSERT_TRUE(farm_.closeLogSessions(miner_.ip, code));
    expectOneNotice(id, miner_.mac);
    EXPECT_TRUE(minerWaits([&](const MinerStats& s) { return s.logSessionsEnded == ended + 1; }));
  }
}

TEST_F(WsRelayTest, EmptyDataFrameWritesNothing) {
  openTunnel("t-empty");
  ASSERT_TRUE(frame("t-empty", miner_.mac, ""));
  ASSERT_TRUE(frame("t-empty", miner_.mac, "after"));
  ASSERT_TRUE(minerWaits([](const MinerStats& s) { return !s.logMessages.empty(); }));
  EXPECT_THAT(farm_.stats(miner_.ip).logMessages, ElementsAre("after"));
  EXPECT_EQ(farm_.stats(miner_.ip).logSessions, 1u);
}

TEST_F(WsRelayTest, FramesSentWhileTheTunnelOpensFollowTheOpeningInOrder) {
  // No wait between the frames: they arrive while the handshake is still running.
  const std::vector<std::string> sent = {"d-1", "d-2", "d-3", "d-4", "d-5"};
  ASSERT_TRUE(frame("t-order", miner_.mac, ""));
  for (const auto& d : sent) ASSERT_TRUE(frame("t-order", miner_.mac, d));
  ASSERT_TRUE(minerWaits([&](const MinerStats& s) { return s.logMessages.size() >= sent.size(); }));
  const auto stats = farm_.stats(miner_.ip);
  EXPECT_THAT(stats.logMessages, ElementsAreArray(sent));
  EXPECT_EQ(stats.logSessions, 1u);  // none of them was taken for a second opening
  EXPECT_EQ(stats.lastLogPath, "/api/v1/logs-ws/status");
  barrier();
  EXPECT_TRUE(noticesOf("t-order").empty());

  // Different tunnels to the same miner run side by side.
  openTunnel("t-order-2");
  ASSERT_TRUE(frame("t-order-2", miner_.mac, "other"));
  ASSERT_TRUE(minerWaits([](const MinerStats& s) { return s.logMessages.size() >= 6; }));
  EXPECT_EQ(farm_.stats(miner_.ip).logSessions, 2u);
}

// The service stops reading the stream while one tunnel's miner has much to say: that tunnel
// waits for the service, and the stream's other tunnels go on meanwhile.
TEST_F(WsRelayTest, ServiceNotTakingOneTunnelsDataLeavesTheOtherTunnelsFree) {
  farm_.update(miner_.ip, [](auto& spec) { spec.logInterval = 1h; });
  talvane::fakes::MinerSpec spec;
  spec.ip = "127.34.0.1";
  spec.apiKeys = {{kAgentKey, "agent"}};
  spec.logInterval = 1h;
  const auto other = farm_.add(spec);
  openTunnel("t-busy");
  ASSERT_TRUE(frame("t-other", other.mac, ""));
  ASSERT_TRUE(cloud_.waitFor([&] { return !dataOf("t-other").empty(); }, kWait));

  hold_.arm();
  ASSERT_TRUE(stream_->sendRegistration("node-ws", {}, true));
  ASSERT_TRUE(hold_.waitHolding());

  // Far more than the link carries in flight: the miner echoes each message, and the echoes
  // wait for the service.
  constexpr int kBig = 32;
  const std::string chunk(std::size_t{1} << 20, 'x');
  for (int i = 0; i < kBig; ++i) ASSERT_TRUE(frame("t-busy", miner_.mac, fmt::format("{:03}", i) + chunk));
  ASSERT_TRUE(frame("t-other", other.mac, "other-1"));
  EXPECT_TRUE(minerWaits([](const MinerStats& s) { return !s.logMessages.empty(); }, other.ip))
      << "the other tunnel's frame never reached its miner";
  ASSERT_TRUE(frame("t-other", other.mac, "", true));
  EXPECT_TRUE(minerWaits([](const MinerStats& s) { return s.logSessionsEnded == 1; }, other.ip))
      << "the other tunnel was not closed";
  EXPECT_TRUE(minerWaits([&](const MinerStats& s) { return s.logMessages.size() == kBig; }))
      << "the busy tunnel's own frames stopped on their way to the miner";
  EXPECT_THAT(farm_.stats(other.ip).logMessages, ElementsAre("other-1"));

  // What waited for the service arrives, each tunnel's frames in order, the closed tunnel's one
  // notice after its data (the echo of "other-1" may or may not have come before the eof).
  hold_.release();
  expectOneNotice("t-other", other.mac);
  const auto others = framesOf("t-other");
  ASSERT_GE(others.size(), 2u);
  EXPECT_TRUE(others.back().ws_frame().eof());
  if (others.size() == 3) {
    EXPECT_EQ(others[1].ws_frame().data(), "other-1");
  }
  ASSERT_TRUE(cloud_.waitFor([&] { return dataOf("t-busy").size() == 1 + kBig; }, kWait));
  const auto busy = dataOf("t-busy");
  for (int i = 0; i < kBig; ++i) {
    EXPECT_EQ(busy[1 + i].substr(0, 3), fmt::format("{:03}", i));
    EXPECT_EQ(busy[1 + i].size(), 3 + chunk.size());
  }
  EXPECT_TRUE(noticesOf("t-busy").empty());
}

struct RefusedCase {
  std::string name;
  enum Target { Good, Unknown, Offline } target;
  std::string path;
  std::string key = kAgentKey;
  bool contacted = false;  // whether the miner may see a connection at all
};

class WsRelayRefusedTest : public WsRelayTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(WsRelayRefusedTest, FailedOpeningGivesOneNotice) {
  const auto& c = GetParam();
  miners_.setKey(c.key);
  const std::string mac = c.target == RefusedCase::Good    ? miner_.mac
                          : c.target == RefusedCase::Offline ? offline_.mac
                                                             : std::string(kUnknownMAC);
  farm_.resetStats(miner_.ip);
  ASSERT_TRUE(frame("t-bad", mac, c.path));
  expectOneNotice("t-bad", mac);
  EXPECT_TRUE(dataOf("t-bad").empty());
  const auto stats = farm_.stats(miner_.ip);
  EXPECT_EQ(stats.logSessions, 0u);
  if (!c.contacted) {
    EXPECT_EQ(stats.connections, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsRelayRefusedTest,
    ::testing::Values(RefusedCase{"UnknownMAC", RefusedCase::Unknown, ""},
                      RefusedCase{"UnreachableMiner", RefusedCase::Offline, ""},
                      RefusedCase{"SecondAuthority", RefusedCase::Good, "//evil:80/x"},
                      RefusedCase{"BackslashAuthority", RefusedCase::Good, "/\\evil:80/x"},
                      RefusedCase{"AtSignIsPartOfThePath", RefusedCase::Good, "/x@evil", kAgentKey, true},
                      RefusedCase{"Scheme", RefusedCase::Good, "http://evil/"},
                      RefusedCase{"HandshakeRefusedForWrongKey", RefusedCase::Good, "", "wrong-key", true},
                      RefusedCase{"NoLogsAtPath", RefusedCase::Good, "/api/v1/other", kAgentKey, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(WsRelayTest, WithoutAMinerRegistryEveryOpeningGetsOneNotice) {
  open(TunnelDeps{nullptr, {}});
  ASSERT_TRUE(frame("t-nil", miner_.mac, ""));
  expectOneNotice("t-nil", miner_.mac);
  EXPECT_EQ(farm_.stats(miner_.ip).connections, 0u);
}

TEST_F(WsRelayTest, ClosingTheStreamEndsItsTunnels) {
  // A miner that sends one line and then stays silent: its reader would wait for ever.
  farm_.update(miner_.ip, [](auto& spec) { spec.logInterval = 1h; });
  openTunnel("t-silent");
  // And a tunnel still in its handshake with a miner that never answers.
  talvane::fakes::MinerSpec spec;
  spec.ip = "127.67.0.3";
  spec.apiKeys = {{kAgentKey, "agent"}};
  const auto hung = farm_.add(spec);
  farm_.setFault(hung.ip, talvane::fakes::Fault::Hang);
  ASSERT_TRUE(frame("t-hung", hung.mac, ""));
  ASSERT_TRUE(minerWaits([](const MinerStats& s) { return s.count("/api/v1/logs-ws/status") >= 1; }, hung.ip));

  ASSERT_TRUE(stream_->Close());
  EXPECT_TRUE(minerWaits([](const MinerStats& s) { return s.logSessionsEnded == 1; }));
  stream_.reset();  // joins the relay; returns because every tunnel was closed
  EXPECT_EQ(farm_.stats(miner_.ip).logSessions, 1u);
}

// A lone stream (a tool, a test) given no I/O threads relays on a thread of its own.
TEST_F(WsRelayTest, StreamWithoutIoThreadsStillRelaysBothWays) {
  open(TunnelDeps{&miners_, {}}, true);
  openTunnel("t-own");
  ASSERT_TRUE(frame("t-own", miner_.mac, "ping"));
  EXPECT_TRUE(minerWaits([](const MinerStats& s) { return !s.logMessages.empty() && s.logMessages.back() == "ping"; }));
  ASSERT_TRUE(frame("t-own", miner_.mac, "", true));
  expectOneNotice("t-own", miner_.mac);
  stream_.reset();
  EXPECT_TRUE(minerWaits([](const MinerStats& s) { return s.logSessionsEnded == 1; }));
}

TEST_F(WsRelayTest, DestroyingTheStreamWithAnOpenTunnelReturns) {
  farm_.update(miner_.ip, [](auto& spec) { spec.logInterval = 1h; });
  openTunnel("t-open");
  stream_.reset();
  EXPECT_TRUE(minerWaits([](const MinerStats& s) { return s.logSessionsEnded == 1; }));
}

}  // namespace
