// The stream pools against the in-process mock monitoring service: the pools a manager opens,
// re-registration when the managed list changes, recovery after the service ends every
// stream, the slower rhythm while the service cannot be reached, the health answer with its
// grace period, reconnection to another endpoint and the one-off calls.
#include "cloud/stream_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "fakes/mock_cloud.h"
#include "support/captured_log.h"
#include "streaming.pb.h"
#include "unit/cloud/list_gateway.h"

namespace {

using namespace std::chrono_literals;
using talvane::cloud::buildGrpcDialOptions;
using talvane::cloud::StreamManager;
using talvane::cloud::StreamManagerDeps;
using talvane::cloud::StreamManagerOptions;
using talvane::cloud::StreamType;
using talvane::cloudtest::ListGateway;
using talvane::fakes::CloudRegistration;
using talvane::fakes::CloudStreamKind;
using talvane::fakes::MockCloud;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Upper bound for every wait on real threads. The waits return as soon as their condition holds,
// so only a failing test spends the full 15 s.
constexpr auto kWait = 15s;

// Polls the predicate on the calling thread about every 5 ms. It suits state that lives in the
// manager, which changes on other threads and gives the test nothing to wait on.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The deadline is looked at only after the predicate was false, so the predicate runs at least
    // once, even with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A loopback address on which nothing listens: connections to it are refused.
std::string closedAddress() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The number has to be read while the acceptor is still
  // open, because a closed one has no local endpoint to ask.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "127.0.0.1:" + std::to_string(port);
}

// Fast rhythms so that maintenance passes happen within a test.
StreamManagerOptions fastOptions(std::chrono::milliseconds grace = 0ms) {
  StreamManagerOptions options;
  options.maintenancePeriod = 50ms;
  options.networkErrorPeriod = 150ms;
  // With the default of zero, health depends on the streams alone from the first moment. Tests
  // about the grace period pass a longer one.
  options.gracePeriod = grace;
  options.callDeadline = 5s;
  options.stream.connectWait = 5s;
  return options;
}

// Owns what the manager's dependencies refer to: they hold a pointer to miners and a callback that
// captures this Farm. It must therefore outlive the manager and stay where it is, which is why the
// tests declare it first.
struct Farm {
  ListGateway miners;
  std::string buildName = "zelmar";

  explicit Farm(std::vector<std::string> macs = {}) : miners(std::move(macs), "agent-key") {}

  std::shared_ptr<StreamManager> connect(const std::string& addr, StreamManagerOptions options = fastOptions()) {
    // The build name is read through the callback when it is asked for, not copied here, so the
    // callback sees the member's current value.
    StreamManagerDeps deps{{&miners, {}}, [this] { return buildName; }};
    return StreamManager::NewStreamManager(addr, "node-1", buildGrpcDialOptions(addr), deps, options);
  }

  // In simulated time: the product's periods on a manual clock, each maintenance pass run
  // right where the clock is moved, so a pass is over when advance() returns.
  std::shared_ptr<StreamManager> connectAt(const std::string& addr, std::shared_ptr<talvane::ManualClock> clock,
                                           StreamManagerOptions options = {}) {
    // The manager gets its own share of the clock. The test keeps its shared_ptr and moves time
    // through it.
    options.clock = std::move(clock);
    // The maintenance, network error and grace periods keep their defaults, since those are what
    // the simulated-time tests measure. Only the limits on real network work are set here.
    options.callDeadline = 5s;
    options.stream.connectWait = 5s;
    // The third dependency runs the work it is given at once on the calling thread. Handing it to
    // another thread would let advance() return before the maintenance pass had finished.
    StreamManagerDeps deps{{&miners, {}}, [this] { return buildName; }, [](std::function<void()> run) { run(); }};
    return StreamManager::NewStreamManager(addr, "node-1", buildGrpcDialOptions(addr), deps, options);
  }
};

// A TCP listener that accepts every connection and never says a word: a service that takes the
// connection and never speaks HTTP/2.
class SilentListener {
 public:
  explicit SilentListener(const std::string& ip) : acceptor_(io_, {boost::asio::ip::make_address(ip), 0}) {
    address_ = ip + ":" + std::to_string(acceptor_.local_endpoint().port());
    // The first accept is queued before the thread starts, because io_context::run() returns
    // immediately when it has no work.
    acceptNext();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentListener() {
    // An accept is always waiting while the listener works, so run() would not return by itself.
    // The thread has to be joined before the members it uses are destroyed.
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] const std::string& address() const { return address_; }
  // Called from the test thread while the io thread counts, hence the atomic.
  [[nodiscard]] int accepted() const { return accepted_.load(); }

 private:
  // Accepts one connection, then queues itself again from the handler, so there is one outstanding
  // accept at a time. An error ends the chain without queuing another.
  void acceptNext() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      // The socket is kept open on purpose. Letting it go out of scope would close the connection,
      // and the client would see an end of stream instead of silence.
      held_.push_back(std::move(socket));
      ++accepted_;
      acceptNext();
    });
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Touched only by the io thread until that thread is joined, so it needs no lock.
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::atomic<int> accepted_{0};
  std::string address_;
  std::thread thread_;
};

// Filters by kind and keeps the order in which the mock lists the registrations. The
// re-registration test relies on that order to tell the first round from the second.
std::vector<CloudRegistration> registrationsOf(const MockCloud& cloud, CloudStreamKind kind) {
  std::vector<CloudRegistration> out;
  for (auto& r : cloud.registrations()) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

// Compares for equality, so a surplus stream fails the check just as a missing one does. What the
// mock calls Api streams are the manager's Dynamic pool.
bool poolsOpen(const MockCloud& cloud, std::size_t control, std::size_t api) {
  return cloud.openStreams(CloudStreamKind::Control).size() == control &&
         cloud.openStreams(CloudStreamKind::Api).size() == api;
}

TEST(StreamManager, OpensOneControlAndThreeAPIStreamsThatRegisterTheManagedMACs) {
  MockCloud cloud;
  Farm farm({"AA:BB:CC:00:00:01", "AA:BB:CC:00:00:02"});
  auto manager = farm.connect(cloud.address());

  // One Control and three API streams make four registrations. Waiting for these rather than for
  // open streams means the registration contents can be checked below.
  ASSERT_TRUE(cloud.waitFor([&] { return cloud.registrations().size() == 4; }, kWait));
  EXPECT_TRUE(poolsOpen(cloud, 1, 3));
  EXPECT_EQ(manager->streamCount(StreamType::Control), 1u);
  EXPECT_EQ(manager->streamCount(StreamType::Dynamic), 3u);
  auto control = registrationsOf(cloud, CloudStreamKind::Control);
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0].nodeId, "node-1");
  EXPECT_THAT(control[0].macs, ElementsAre("AA:BB:CC:00:00:01", "AA:BB:CC:00:00:02"));
  for (auto& api : registrationsOf(cloud, CloudStreamKind::Api)) {
    // Control streams register the MACs as a list, while API streams carry the same MACs in one
    // header, joined by single spaces.
    EXPECT_EQ(api.api.http_request().headers().at("X-MACs"), "AA:BB:CC:00:00:01 AA:BB:CC:00:00:02");
  }
  // The key travels with every stream, whichever pool it belongs to.
  for (auto& s : cloud.streams()) EXPECT_EQ(s.apiKey, "agent-key");
}

TEST(StreamManager, ManagedListChangeReregistersEveryStream) {
  MockCloud cloud;
  Farm farm;
  auto manager = farm.connect(cloud.address());
  ASSERT_TRUE(cloud.waitFor([&] { return cloud.registrations().size() == 4; }, kWait));
  for (auto& api : registrationsOf(cloud, CloudStreamKind::Api)) {
    // at() needs the key to be present, so an empty managed list must still send the header, with
    // an empty value.
    EXPECT_EQ(api.api.http_request().headers().at("X-MACs"), "") << "nothing managed yet";
  }

  // Changing the list sends nothing by itself here; the two calls that follow make the streams
  // announce it.
  farm.miners.setMACs({"AA:BB:CC:00:00:09"});
  manager->ReregisterControlStream();
  manager->ReregisterAllStreams();

  // Four registrations from the connect, plus one from the Control stream and three from the API
  // streams, make 8.
  ASSERT_TRUE(cloud.waitFor([&] { return cloud.registrations().size() == 8; }, kWait));
  auto control = registrationsOf(cloud, CloudStreamKind::Control);
  EXPECT_THAT(control.back().macs, ElementsAre("AA:BB:CC:00:00:09"));
  auto api = registrationsOf(cloud, CloudStreamKind::Api);
  ASSERT_EQ(api.size(), 6u);
  std::vector<int> reregistered;
  // Entries 0 to 2 are the registrations made on connect, so the second round starts at index 3.
  for (std::size_t i = 3; i < api.size(); ++i) {
    EXPECT_EQ(api[i].api.http_request().headers().at("X-MACs"), "AA:BB:CC:00:00:09");
    EXPECT_THAT(api[i].api.request_id(), ::testing::StartsWith("reregister_"));
    reregistered.push_back(api[i].stream);
  }
  // std::unique only drops neighbouring duplicates, so the ids are sorted first. Three distinct
  // ids among three entries show that no stream registered twice while another was left out.
  std::sort(reregistered.begin(), reregistered.end());
  EXPECT_EQ(std::unique(reregistered.begin(), reregistered.end()) - reregistered.begin(), 3)
      << "each API stream registers again once";
}

TEST(StreamManager, MaintenanceRestoresBothPoolsAfterTheServiceEndsEveryStream) {
  MockCloud cloud;
  Farm farm;
  auto manager = farm.connect(cloud.address());
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 1, 3); }, kWait));
  // The mock's list also keeps streams that have ended, so this total only grows: 4 streams before
  // the cut become 8 after the pools are restored.
  const auto before = cloud.streams().size();

  cloud.endAllStreams();

  // The open counts alone could still describe the old streams just after the cut. The larger
  // total proves that the four open ones are new.
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 1, 3) && cloud.streams().size() == before + 4; }, kWait));
  // The manager's own counts are polled, since the service may see a new stream before the manager
  // has added it to its pool.
  EXPECT_TRUE(eventually([&] {
    return manager->streamCount(StreamType::Control) == 1 && manager->streamCount(StreamType::Dynamic) == 3;
  }));
}

TEST(StreamManager, UnreachableServiceStretchesTheMaintenanceRhythmUntilItAnswers) {
  Farm farm;
  const auto options = fastOptions();
  auto manager = farm.connect(closedAddress(), options);
  // Creation succeeds even when no stream can be opened: the caller gets a working manager with
  // empty pools, and maintenance goes on trying.
  EXPECT_EQ(manager->streamCount(StreamType::Control), 0u);
  EXPECT_EQ(manager->streamCount(StreamType::Dynamic), 0u);
  // The interval moves from 50 ms to 150 ms once a maintenance pass has failed to reach the
  // service.
  EXPECT_TRUE(eventually([&] { return manager->maintenanceInterval() == options.networkErrorPeriod; }));

  // Every pass that fails to reach the service says so, not only the first.
  {
    // Counting starts when the interval is already stretched. A notice written only on the change
    // to the longer interval could not reach the two that are required.
    talvane::testsupport::LogCapture log;
    const std::string notice = "🌐 Network issues detected - increasing maintenance interval to ";
    EXPECT_TRUE(eventually([&] {
      const std::string text = log.text();
      std::size_t notices = 0;
      for (auto at = text.find(notice); at != std::string::npos; at = text.find(notice, at + 1)) ++notices;
      return notices >= 2;
    }));
  }

  // The service comes back at another address; pools are rebuilt there and the rhythm is
  // the normal one again.
  MockCloud cloud;
  manager->Reconnect(cloud.address(), buildGrpcDialOptions(cloud.address()));
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 1, 3); }, kWait));
  EXPECT_TRUE(eventually([&] { return manager->maintenanceInterval() == options.maintenancePeriod; }));
}

TEST(StreamManager, ServiceThatStopsListeningSlowsMaintenanceAndIsRejoinedWhenBack) {
  MockCloud cloud;
  Farm farm;
  const auto options = fastOptions();
  auto manager = farm.connect(cloud.address(), options);
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 1, 3); }, kWait));
  // Opening the pools successfully leaves the normal 50 ms interval in place, which makes the
  // later change meaningful.
  EXPECT_EQ(manager->maintenanceInterval(), options.maintenancePeriod);

  cloud.stopListening();
  EXPECT_TRUE(eventually([&] { return manager->maintenanceInterval() == options.networkErrorPeriod; }));

  // Taken after the outage has been noticed, so the four streams of the rejoin come on top of
  // everything counted here. The comparison below is at least, not equal, and tolerates additional
  // streams.
  const auto before = cloud.streams().size();
  cloud.resumeListening();
  EXPECT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 1, 3) && cloud.streams().size() >= before + 4; }, kWait));
  EXPECT_TRUE(eventually([&] { return manager->maintenanceInterval() == options.maintenancePeriod; }));
}

TEST(StreamManager, HealthHasAGracePeriodAfterEveryConnect) {
  Farm farm;
  const std::string nowhere = closedAddress();
  // An hour cannot run out during the test, so this answer comes from the grace period and not
  // from a stream.
  auto manager = farm.connect(nowhere, fastOptions(1h));
  EXPECT_TRUE(manager->HasHealthyControlStream()) << "within the grace period without any stream";

  // The same unreachable address with no grace: the answer rests on the streams alone, and there
  // are none.
  auto strict = farm.connect(nowhere, fastOptions(0ms));
  EXPECT_FALSE(strict->HasHealthyControlStream());

  MockCloud cloud;
  strict->Reconnect(cloud.address(), buildGrpcDialOptions(cloud.address()));
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 1, 3); }, kWait));
  EXPECT_TRUE(strict->HasHealthyControlStream());

  cloud.endAllStreams();
  // Ending the streams is not enough, because maintenance runs every 50 ms and would put a healthy
  // Control stream back, perhaps between two polls.
  cloud.refuseNewStreams(true);
  EXPECT_TRUE(eventually([&] { return !strict->HasHealthyControlStream(); }));
}

TEST(StreamManager, ReconnectMovesEveryStreamToTheNewEndpoint) {
  MockCloud first;
  MockCloud second;
  Farm farm({"AA:BB:CC:00:00:01"});
  auto manager = farm.connect(first.address());
  ASSERT_TRUE(first.waitFor([&] { return poolsOpen(first, 1, 3); }, kWait));

  manager->Reconnect(second.address(), buildGrpcDialOptions(second.address()));

  // Checked without waiting: the new address must already be in effect when Reconnect returns.
  EXPECT_EQ(manager->serverAddr(), second.address());
  ASSERT_TRUE(second.waitFor([&] { return second.registrations().size() == 4; }, kWait));
  // Closing reaches the old service over the network, so its view is waited for.
  EXPECT_TRUE(first.waitFor([&] { return poolsOpen(first, 0, 0); }, kWait)) << "old streams are closed";
  EXPECT_EQ(registrationsOf(second, CloudStreamKind::Control).at(0).macs, std::vector<std::string>{"AA:BB:CC:00:00:01"});
}

// "Reconnected" is said only once a stream is up: an endpoint that takes none is reported as a
// failed reconnection.
TEST(StreamManager, ReconnectionIsLoggedAsDoneOnlyWhenAStreamIsUp) {
  MockCloud cloud;
  const std::string nowhere = closedAddress();
  struct Case {
    std::string endpoint;
    bool up;
  };
  // The last case moves from a working endpoint to a dead one. Streams left over from the working
  // endpoint must not count as being up at the new one.
  const Case cases[] = {{nowhere, false}, {cloud.address(), true}, {nowhere, false}};
  Farm farm;
  auto manager = farm.connect(nowhere, fastOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    talvane::testsupport::captureLog();
    manager->Reconnect(c.endpoint, buildGrpcDialOptions(c.endpoint));
    // Read directly after Reconnect returns, so the outcome has to be logged before it returns,
    // not by a later maintenance pass.
    const std::string logged = talvane::testsupport::capturedLog();
    const bool said = logged.find("✅ StreamManager reconnected to " + c.endpoint) != std::string::npos;
    const bool failed = logged.find("❌ StreamManager could not reconnect to " + c.endpoint + ": no stream is up") !=
                        std::string::npos;
    // Both lines are checked in each case, so the log must hold exactly the one that applies:
    // neither both nor none.
    EXPECT_EQ(said, c.up) << logged;
    EXPECT_EQ(failed, !c.up) << logged;
  }
  manager->Shutdown();
}

TEST(StreamManager, ShutdownClosesEveryStreamAndIsIdempotent) {
  MockCloud cloud;
  Farm farm;
  auto manager = farm.connect(cloud.address());
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 1, 3); }, kWait));
  manager->Shutdown();
  // The second call meets a manager whose pools are already closed and must simply return.
  manager->Shutdown();
  EXPECT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 0, 0); }, kWait));
  EXPECT_EQ(manager->streamCount(StreamType::Control), 0u);
  // The grace period is zero here, so health cannot be granted by a recent connect.
  EXPECT_FALSE(manager->HasHealthyControlStream());
}

// Topping a pool up creates streams, which read the endpoint under the manager's lock: done
// while maintenance still held that lock, a thread took a shared lock it already had, which
// deadlocks wherever a waiting writer holds back new readers.
TEST(StreamManager, NoLockIsTakenAgainByTheThreadHoldingIt) {
  // The counter is static and shared by the whole process, so the test compares it with its value
  // at the start instead of expecting zero.
  const auto before = talvane::cloud::CheckedSharedMutex::reentries();
  Farm farm;
  const auto options = fastOptions();
  // Unreachable first: every maintenance pass tries to create streams.
  auto manager = farm.connect(closedAddress(), options);
  ASSERT_TRUE(eventually([&] { return manager->maintenanceInterval() == options.networkErrorPeriod; }));

  // Then reachable, losing every stream once, so passes also replace broken streams.
  MockCloud cloud;
  manager->Reconnect(cloud.address(), buildGrpcDialOptions(cloud.address()));
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 1, 3); }, kWait));
  // Noted before the cut, so that opened + 4 can only be reached by four replacement streams.
  const auto opened = cloud.streams().size();
  cloud.endAllStreams();
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 1, 3) && cloud.streams().size() == opened + 4; }, kWait));
  // Re-registration, the health check and shutdown also work on the pools, so their locking is
  // included in the count.
  farm.miners.setMACs({"AA:BB:CC:00:00:01"});
  manager->ReregisterControlStream();
  manager->ReregisterAllStreams();
  EXPECT_TRUE(manager->HasHealthyControlStream());
  manager->Shutdown();

  EXPECT_EQ(talvane::cloud::CheckedSharedMutex::reentries(), before);
}

// ---- time rules in simulated time ----------------------------------------------------------

TEST(StreamManagerTime, HealthIsGrantedForTenSecondsAfterEveryConnect) {
  // The limit itself is outside the grace period: at 9,999 ms health is still granted, at exactly
  // 10 s it is not.
  struct Case {
    std::chrono::milliseconds elapsed;
    bool healthy;
  } cases[] = {{0ms, true}, {9'999ms, true}, {10s, false}, {11s, false}, {60s, false}};
  const std::string nowhere = closedAddress();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    // Every case gets its own clock and manager, so time moved in one case does not use up the
    // grace period of the next.
    auto clock = std::make_shared<talvane::ManualClock>();
    Farm farm;
    auto manager = farm.connectAt(nowhere, clock);
    // Long advances also run maintenance passes in place. They fail on the closed address, so no
    // stream appears that could hide the end of the grace period.
    clock->advance(c.elapsed);
    EXPECT_EQ(manager->HasHealthyControlStream(), c.healthy) << "no stream ever came up";
    // A reconnect starts the grace period again, from the clock's now.
    manager->Reconnect(nowhere, buildGrpcDialOptions(nowhere));
    EXPECT_TRUE(manager->HasHealthyControlStream());
    clock->advance(c.elapsed);
    EXPECT_EQ(manager->HasHealthyControlStream(), c.healthy) << "after the reconnect";
    manager->Shutdown();
  }
}

TEST(StreamManagerTime, MaintenanceRhythmStretchesTo30SecondsWhileUnreachableAndComesBack) {
  MockCloud cloud;
  // The mock stops listening before the manager exists, so the initial streams fail as well and
  // the first pass finds empty pools.
  cloud.stopListening();
  auto clock = std::make_shared<talvane::ManualClock>();
  Farm farm;
  talvane::testsupport::LogCapture log;
  auto manager = farm.connectAt(cloud.address(), clock);
  EXPECT_EQ(manager->maintenanceInterval(), 10s);
  const std::string stretched = "🌐 Network issues detected - increasing maintenance interval to 30s";
  auto notices = [&] {
    std::size_t n = 0;
    const std::string text = log.text();
    for (auto at = text.find(stretched); at != std::string::npos; at = text.find(stretched, at + 1)) ++n;
    return n;
  };

  // Passes fall at 10 s, then every 30 s: 40, 70 and 100. The steps reach 9, 10, 39, 40 and 100 s,
  // which gives 0, 1, 1, 2 and 4 notices. The last step covers two passes, so a timer armed again
  // during advance() must fire within the same call.
  struct Step {
    std::chrono::seconds advance;
    std::size_t notices;  // passes so far, each failing on the network
  } steps[] = {{9s, 0}, {1s, 1}, {29s, 1}, {1s, 2}, {60s, 4}};
  for (const auto& step : steps) {
    clock->advance(step.advance);
    EXPECT_EQ(notices(), step.notices) << "after " << step.advance.count() << " s more";
  }
  EXPECT_EQ(manager->maintenanceInterval(), 30s);

  // The service is back: the next pass (30 s on) restores the pools and the 10 s rhythm.
  cloud.resumeListening();
  // This moves the time from 100 s to 130 s, where the next pass is due. The pass runs inside
  // advance(), so the results are checked below without polling.
  clock->advance(30s);
  EXPECT_EQ(manager->maintenanceInterval(), 10s);
  EXPECT_EQ(manager->streamCount(StreamType::Control), 1u);
  EXPECT_EQ(manager->streamCount(StreamType::Dynamic), 3u);
  EXPECT_THAT(log.text(), HasSubstr("✅ Monitoring service reachable again - maintenance interval back to 10s"));
  // At 139 s the next pass, due at 140 s, has not run. The count is still 4, so the successful
  // pass at 130 s wrote no notice.
  clock->advance(9s);
  EXPECT_EQ(notices(), 4u);
  manager->Shutdown();
  EXPECT_EQ(clock->pending(), 0u) << "shutdown leaves nothing armed";
}

TEST(StreamManagerTime, PoolsAtTheirMinimumAreNeverIdleRemoved) {
  MockCloud cloud;
  auto clock = std::make_shared<talvane::ManualClock>();
  Farm farm;
  auto manager = farm.connectAt(cloud.address(), clock);
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 1, 3); }, kWait));
  // Every stream has registered: armed are the maintenance and the Control keep-alive, no
  // registration limit any more.
  ASSERT_TRUE(eventually([&] { return clock->pending() == 2; }));
  const auto opened = cloud.streams().size();
  // This goes past the 600 s after which an unused Dynamic stream counts as idle. Only the pool
  // minimum keeps the three streams in place.
  for (int i = 0; i < 70; ++i) clock->advance(10s);  // 700 s of passes, none of them used
  EXPECT_EQ(manager->streamCount(StreamType::Dynamic), 3u);
  EXPECT_EQ(manager->streamCount(StreamType::Control), 1u);
  // The pool sizes would look the same if streams had been removed and reopened; the total number
  // ever opened would not.
  EXPECT_EQ(cloud.streams().size(), opened) << "no stream was dropped and replaced";
  manager->Shutdown();
}

// The pools as the metrics page shows them: each stream by its own health, until maintenance
// replaces the broken ones.
TEST(StreamManagerTime, PoolStatesFollowEachStreamsHealth) {
  MockCloud cloud;
  auto clock = std::make_shared<talvane::ManualClock>();
  Farm farm;
  auto manager = farm.connectAt(cloud.address(), clock);
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud, 1, 3); }, kWait));
  // The expected values below are written in this order: healthy, unhealthy, connecting. The
  // defaulted comparison lets whole maps be compared.
  struct Counts {
    std::size_t healthy, unhealthy, connecting;
    bool operator==(const Counts&) const = default;
  };
  auto states = [&] {
    // Keyed by pool name, so the order in which the manager lists its pools does not matter.
    std::map<std::string, Counts> out;
    for (const auto& p : manager->poolStates()) out[p.pool] = Counts{p.healthy, p.unhealthy, p.connecting};
    return out;
  };
  using States = std::map<std::string, Counts>;
  EXPECT_EQ(states(), (States{{"control", {1, 0, 0}}, {"dynamic", {3, 0, 0}}}));

  cloud.endAllStreams();
  // The clock stands still, so no maintenance pass can replace the streams and the broken ones
  // stay visible. Polling is needed because their ends arrive on real threads.
  EXPECT_TRUE(eventually([&] { return states() == States{{"control", {0, 1, 0}}, {"dynamic", {0, 3, 0}}}; }));

  clock->advance(10s);  // a maintenance pass drops the broken streams and opens new ones
  EXPECT_EQ(states(), (States{{"control", {1, 0, 0}}, {"dynamic", {3, 0, 0}}}));
  manager->Shutdown();
}

TEST(StreamManagerRules, IdleStreamsBeyondTheMinimumAreRemovedAfterTheIdleTimeout) {
  using talvane::Clock;
  // idleRemovals takes its times as arguments, so a fixed point serves as now and no clock or
  // manager is needed.
  const Clock::time_point now = Clock::time_point{} + 24h;
  const auto dynamic = talvane::cloud::streamConfig(StreamType::Dynamic);
  const auto control = talvane::cloud::streamConfig(StreamType::Control);
  struct Case {
    std::string name;
    talvane::cloud::StreamConfig config;
    std::vector<std::chrono::seconds> idle;  // per stream, in pool order
    // One flag per stream, in the same order as idle. With a minimum of 3, idle times of 700, 0,
    // 700, 700 and 0 s remove only the fourth stream: the first three fill the minimum although
    // two of them are idle, and the fifth was just used.
    std::vector<bool> removed;
  } cases[] = {
      {"AllRecent", dynamic, {0s, 10s, 600s, 599s, 1s}, {false, false, false, false, false}},
      {"IdleBeyondMinimum", dynamic, {0s, 0s, 0s, 601s, 3600s}, {false, false, false, true, true}},
      {"IdleKeptToFillTheMinimum", dynamic, {601s, 601s, 601s, 601s}, {false, false, false, true}},
      {"OrderDecidesWhichIdleOnesStay", dynamic, {700s, 0s, 700s, 700s, 0s}, {false, false, false, true, false}},
      {"ExactlyTheTimeoutIsNotIdle", dynamic, {0s, 0s, 0s, 600s}, {false, false, false, false}},
      {"NoIdleRuleForControl", control, {0s, 99999s}, {false, false}},
      {"Empty", dynamic, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Clock::time_point> lastUsed;
    for (auto idle : c.idle) lastUsed.push_back(now - idle);
    EXPECT_EQ(talvane::cloud::idleRemovals(lastUsed, now, c.config), c.removed) << c.name;
  }
}

// The Control stream dials an endpoint that takes the connection and never speaks HTTP/2: the
// dial waits for the connection wait. Meanwhile the health check answers, and a shutdown ends
// the reconnect instead of waiting for its dials.
TEST(StreamManager, HealthAnswersAndShutdownEndsAReconnectWhileAStreamDialsASilentService) {
  SilentListener silent("127.50.0.1");
  Farm farm;
  auto options = fastOptions();
  options.stream.connectWait = 1h;  // only the shutdown can end the dial
  // The first endpoint refuses connections, so the manager starts without streams, and any
  // connection the listener counts comes from the reconnect.
  auto manager = farm.connect(closedAddress(), options);

  // Reconnect blocks while it dials, so it runs on its own thread. The future is declared after
  // the objects it captures, and the destructor of a std::async future waits for its thread, so
  // those objects outlive the call.
  auto reconnect = std::async(std::launch::async, [&] {
    manager->Reconnect(silent.address(), buildGrpcDialOptions(silent.address()));
  });
  // An accepted connection proves that a dial is under way. Asking for health earlier might miss
  // the situation under test.
  ASSERT_TRUE(eventually([&] { return silent.accepted() >= 1; })) << "the Control stream never dialled";

  auto health = std::async(std::launch::async, [&] { return manager->HasHealthyControlStream(); });
  ASSERT_EQ(health.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(health.get()) << "no grace period, no stream";
  EXPECT_EQ(reconnect.wait_for(0s), std::future_status::timeout) << "the health check did not wait for the dial";

  auto shutdown = std::async(std::launch::async, [&] { manager->Shutdown(); });
  // The connection wait is one hour and this limit is 15 s, so a shutdown that waited for the dial
  // to give up could not pass.
  ASSERT_EQ(shutdown.wait_for(kWait), std::future_status::ready) << "shutdown waited for the dials";
  ASSERT_EQ(reconnect.wait_for(kWait), std::future_status::ready);
  // The interrupted reconnect must not add a stream after the shutdown has closed the pools.
  EXPECT_EQ(manager->streamCount(StreamType::Control), 0u);
  EXPECT_EQ(manager->streamCount(StreamType::Dynamic), 0u);
  EXPECT_FALSE(manager->HasHealthyControlStream());
}

// ---- one-off calls --------------------------------------------------------------------------

TEST(StreamManagerCalls, FarmListIsReturnedWhateverSuccessSaysWithTheKeyInMetadata) {
  MockCloud cloud;
  Farm farm;
  proto::GetFarmASICsResponse reply;
  // The reply says failure and still carries a MAC. GetFarmASICs hands back the list and does not
  // treat the flag as an error.
  reply.set_success(false);
  reply.add_macs("AA:BB:CC:00:00:01");
  cloud.setFarmASICs(reply);
  auto manager = farm.connect(cloud.address());

  auto macs = manager->GetFarmASICs();
  ASSERT_TRUE(macs) << macs.error().message;
  EXPECT_THAT(*macs, ElementsAre("AA:BB:CC:00:00:01"));
  auto calls = cloud.unaryCalls();
  // Opening the streams adds nothing to the unary calls, so the one entry is the call made above.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GetFarmASICs");
  EXPECT_EQ(calls[0].apiKey, "agent-key");
}

TEST(StreamManagerCalls, RemovalReportsTheServiceAnswerWithoutTurningFailureIntoAnError) {
  MockCloud cloud;
  Farm farm;
  proto::RemoveASICsFromFarmResponse reply;
  reply.set_success(false);
  reply.set_message("farm is locked");
  cloud.setRemoveReply(reply);
  auto manager = farm.connect(cloud.address());

  auto removed = manager->RemoveASICsFromFarm({"AA:BB:CC:00:00:01"}, "farm-9");
  // There are two layers: the outer result says whether the call itself went through, and the
  // success field inside repeats the service's answer, which is a refusal here.
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(removed->success);
  EXPECT_EQ(removed->message, "farm is locked");
  auto calls = cloud.unaryCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].macs, ElementsAre("AA:BB:CC:00:00:01"));
  EXPECT_EQ(calls[0].farmHashId, "farm-9");
}

// One row of the partner link table. serviceError is the text the service sends, and wantError is
// what the caller must get from it.
struct PartnerCase {
  std::string name;
  std::string buildName;
  bool found;
  std::string serviceError;
  std::string wantError;  // empty: the links come back
  bool serviceCalled;
};

class PartnerLinksTest : public ::testing::TestWithParam<PartnerCase> {};

TEST_P(PartnerLinksTest, AnswersOrExplains) {
  const auto& c = GetParam();
  MockCloud cloud;
  Farm farm;
  farm.buildName = c.buildName;
  proto::GetPartnerLinksByBuildNameResponse reply;
  reply.set_found(c.found);
  // The links are filled in even when found is false, so a result that ignored that flag would
  // show up as a wrongly successful answer.
  reply.set_official_site_url("https://zelmar.example/");
  reply.set_support_url("https://zelmar.example/support");
  reply.set_error(c.serviceError);
  cloud.setPartnerLinks(reply);
  auto manager = farm.connect(cloud.address());

  auto links = manager->GetPartnerLinksByBuildName();
  if (c.wantError.empty()) {
    ASSERT_TRUE(links) << links.error().message;
    EXPECT_EQ(links->OfficialSiteURL, "https://zelmar.example/");
    EXPECT_EQ(links->SupportURL, "https://zelmar.example/support");
  } else {
    ASSERT_FALSE(links);
    EXPECT_EQ(links.error().message, c.wantError);
  }
  auto calls = cloud.unaryCalls();
  // A blank build name is rejected before anything is sent, so that row expects no call at all.
  EXPECT_EQ(calls.size(), c.serviceCalled ? 1u : 0u);
  if (c.serviceCalled) {
    // The Found row configures the name with a space on either side, and the service must receive
    // it trimmed.
    EXPECT_EQ(calls.at(0).buildName, "zelmar");
  }
}

// A reason from the service is appended after a colon, as in "partner links not found: unknown
// build"; without one the message ends before the colon. The row names become the test names, so
// they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartnerLinksTest,
    ::testing::Values(PartnerCase{"Found", " zelmar ", true, "", "", true},
                      PartnerCase{"NotFoundWithReason", "zelmar", false, "unknown build", "partner links not found: unknown build", true},
                      PartnerCase{"NotFound", "zelmar", false, "", "partner links not found", true},
                      PartnerCase{"BlankBuildName", "  ", true, "", "build_name is not configured", false}),
    [](const auto& info) { return info.param.name; });

// gRPC aborts the process on a metadata value that is not printable ASCII, and the key is
// stored, so a key pasted with a tab or a line break would stop the agent at every start. Each
// call that would carry it fails on its own instead, before it reaches the service, with a log
// line that does not show the key.
TEST(StreamManagerCalls, KeyThatMetadataCannotCarryFailsEachCallAndNothingElse) {
  // A tab, a trailing line break, a two-byte UTF-8 letter and an embedded NUL. The last needs its
  // explicit length of 9, because building the string from the literal alone would stop at the NUL
  // and leave the acceptable key "agent".
  const std::string keys[] = {"agent\tkey", "agent-key\n", "agent-k\xC3\xA9y", std::string("agent\0key", 9)};
  for (const auto& key : keys) {
    SCOPED_TRACE(::testing::PrintToString(key));
    MockCloud cloud;
    // Built directly instead of through Farm, which always uses the same valid key.
    ListGateway miners({}, key);
    StreamManagerDeps deps{{&miners, {}}, [] { return std::string("zelmar"); }};
    // Capturing starts before the manager is created, because the failed initial streams are
    // logged during creation.
    talvane::testsupport::captureLog();
    auto manager = StreamManager::NewStreamManager(cloud.address(), "node-1", buildGrpcDialOptions(cloud.address()),
                                                   deps, fastOptions());
    const auto macs = manager->GetFarmASICs();
    const auto removed = manager->RemoveASICsFromFarm({"AA:BB:CC:00:00:01"}, "farm-9");
    const auto links = manager->GetPartnerLinksByBuildName();
    // The counts are taken before Shutdown, which empties the pools and would make a zero prove
    // nothing.
    const auto controlStreams = manager->streamCount(StreamType::Control);
    const auto apiStreams = manager->streamCount(StreamType::Dynamic);
    manager->Shutdown();
    const std::string log = talvane::testsupport::capturedLog();

    const std::string why = "metadata x-agent-api-key holds characters other than printable ASCII";
    ASSERT_FALSE(macs);
    EXPECT_EQ(macs.error().message, "gRPC GetFarmASICs failed: " + why);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "gRPC RemoveASICsFromFarm failed: " + why);
    ASSERT_FALSE(links);
    EXPECT_EQ(links.error().message, "gRPC GetPartnerLinksByBuildName failed: " + why);
    EXPECT_EQ(controlStreams, 0u);
    EXPECT_EQ(apiStreams, 0u);
    EXPECT_THAT(log, HasSubstr("❌ Failed to create initial stream 1 for Control pool: failed to create stream: "
                               "failed to create stream: failed to establish Control stream: " + why));
    EXPECT_THAT(log, HasSubstr("gRPC call not started: the value of x-agent-api-key holds characters other than "
                               "printable ASCII"));
    // The raw key is searched for, including its unprintable byte. The log names the metadata
    // entry and the reason, but not the value.
    EXPECT_THAT(log, ::testing::Not(HasSubstr(key)));
    EXPECT_THAT(cloud.streams(), IsEmpty()) << "no stream reached the service";
    EXPECT_THAT(cloud.unaryCalls(), IsEmpty()) << "no call reached the service";
  }
}

TEST(StreamManagerCalls, FailuresNameTheCall) {
  Farm farm;
  auto manager = farm.connect(closedAddress());
  auto macs = manager->GetFarmASICs();
  ASSERT_FALSE(macs);
  // Only the prefix is fixed; the rest of the text comes from the failed connection.
  EXPECT_THAT(macs.error().message, ::testing::StartsWith("gRPC GetFarmASICs failed: "));

  // An empty address still yields a manager. The call then fails with a message of its own,
  // without the gRPC prefix used for calls that were attempted.
  auto noAddress = farm.connect("");
  auto links = noAddress->GetPartnerLinksByBuildName();
  ASSERT_FALSE(links);
  EXPECT_EQ(links.error().message, "server address not configured");
}

TEST(StreamManagerRules, NetworkErrorsAreRecognisedByExactWords) {
  // The match is case-sensitive: "connection refused" counts as a network error and "Connection
  // refused" does not. The words "connection error" or "failed" are not enough by themselves, as
  // the last two rows show.
  struct Case {
    std::string text;
    bool network;
  } cases[] = {
      {"failed to create stream: failed to establish Control stream: connection error: dial tcp 127.0.0.1:9: "
       "connect: connection refused",
       true},
      {"lookup monitoring.example: no such host", true},
      {"dns resolution failed", true},
      {"connection error: Connection refused", false},
      {"connection to 127.0.0.1:9 failed: transport handshake failed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(talvane::cloud::isNetworkError(c.text), c.network) << c.text;
}

}  // namespace
