// The browser push channel end to end: a real server, the upgrade route and WebSocket
// clients on loopback.
#include "web/push_hub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "platform/system.h"
#include "web/api/api_handler.h"
#include "web/middleware.h"
#include "web/server.h"
#include "support/captured_log.h"

namespace talvane::web {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Polls from the test thread while the server thread changes the state, so the predicate may only
// read what is safe to read across threads. It returns at the first success and gives up after
// about 10 s (1000 rounds of 10 ms).
template <typename Predicate>
bool eventually(Predicate p) {
  for (int i = 0; i < 1000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a change that came during the final sleep.
  return p();
}

// The server, the hub's clock and the accepted connections run on `io` in one background thread,
// while the clients make blocking calls on the test thread. Their `clientIo` is therefore never
// run.
class PushHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing touches the disk: the file path does not exist and the atomic write is replaced by
    // one that reports success. Saving settings through the API can thus succeed in a test.
    settings = std::make_unique<SettingsStore>(
        SettingsStoreOptions{.file = "/nonexistent/config.cfg", .passphrase = "p"},
        SettingsEnvironment{.getenv = [](const std::string& n) -> std::optional<std::string> {
                              if (n == "SCAN_NETWORKS") return "127.0.0.1/32";
                              return std::nullopt;
                            },
                            .hostName = [] { return std::string("h"); },
                            .unixNow = [] { return std::int64_t{1}; },
                            .writeFileAtomically = [](const auto&, auto) -> Result<> { return {}; }});
    ASSERT_TRUE(settings->InitializeConfig());
    asic = std::make_unique<miners::ASICService>(miners::ASICServiceOptions{.http = &http, .settings = settings.get()});
    hub.Start();
    handler = std::make_unique<api::APIHandler>(*asic, &hub, *settings, api::APIHandlerOptions{});
    // The guard goes in front of the routes, so the WebSocket upgrade passes through it like other
    // requests.
    router.use(crossOriginGuard());
    handler->SetupRoutes(router);
    server = std::make_unique<HttpServer>(io, router);
    // Port 0 lets the system pick a free port; clients read the real one from `server->port()`.
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    server->start();
    // The thread starts last, so the setup above runs without a second thread beside it.
    thread = std::thread([this] { io.run(); });
  }
  // The thread is joined before any member is destroyed, so no handler can run on a half-destroyed
  // fixture. `stop()` is needed because open connections would keep `run()` busy even without the
  // work guard.
  void TearDown() override {
    work.reset();
    io.stop();
    thread.join();
  }

  // Connects and upgrades in one step; a refused handshake throws and fails the test. Tests that
  // expect a refusal use `connectTo` and do the handshake themselves.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> open(const std::string& origin = "") {
    auto ws = connectTo(origin);
    ws->handshake(localHost(), "/api/v1/miners/ws");
    return ws;
  }
  std::unique_ptr<websocket::stream<beast::tcp_stream>> connectTo(const std::string& origin) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(clientIo);
    beast::get_lowest_layer(*ws).expires_after(20s);
    beast::get_lowest_layer(*ws).connect({asio::ip::make_address("127.0.0.1"), server->port()});
    // An empty origin leaves the header out altogether, as a client that is not a browser page
    // would.
    if (!origin.empty())
      ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        req.set(beast::http::field::origin, origin);
      }));
    return ws;
  }
  std::string localHost() const { return "127.0.0.1:" + std::to_string(server->port()); }
  // Blocks until one whole message has arrived and throws if the channel closes first. Control
  // frames are handled inside this read, so a control callback fires here.
  static nlohmann::json next(websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  }

  // The I/O context outlives the hub: connections it still holds close on that context.
  asio::io_context io;
  // Keeps `run()` from returning while no connection or timer is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  net::HttpClient http;
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<miners::ASICService> asic;
  // The clock runs on `io`, so queued tables are handed out on the server thread. Members are
  // destroyed in reverse order: the server goes before the router it serves, and the handler
  // before the hub it points to.
  WSManager hub{WSManagerOptions{.clock = steadyClockOn(io)}};
  std::unique_ptr<api::APIHandler> handler;
  Router router;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  asio::io_context clientIo;
};

TEST_F(PushHubTest, NewBrowserGetsTheTableThenEveryBroadcast) {
  auto ws = open("http://127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(next(*ws), nlohmann::json::parse(R"({"miners":null})"));
  ASSERT_TRUE(eventually([&] { return hub.GetClientCount() == 1; }));

  auto second = open();  // no Origin header: not a browser page, served
  EXPECT_EQ(next(*second)["miners"], nullptr);

  miners::MinerData row;
  row.ID = 1;
  row.IP = "127.0.0.5";
  row.MAC = "AA:BB:CC:DD:EE:01";
  hub.BroadcastMiners({row});
  for (auto* client : {ws.get(), second.get()}) {
    auto table = next(*client);
    ASSERT_EQ(table["miners"].size(), 1u);
    EXPECT_EQ(table["miners"][0]["mac"], "AA:BB:CC:DD:EE:01");
  }
  hub.BroadcastJSON({{"type", "firmware_flash_progress"}, {"progress", 42}});
  EXPECT_EQ(next(*ws)["type"], "firmware_flash_progress");
  EXPECT_EQ(next(*second)["progress"], 42);

  // what the browser sends has no effect
  ws->write(asio::buffer(std::string(R"({"miners":[]})")));
  // Had the hub passed the browser's empty table on, the next read would return that instead of
  // this marker.
  hub.BroadcastJSON({{"type", "after"}});
  EXPECT_EQ(next(*ws)["type"], "after");
}

TEST_F(PushHubTest, PageOfAnotherSiteCannotOpenTheChannel) {
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string origin;
    // The first case keeps the agent's own host and fails on the origin. In the second, origin and
    // host agree, so comparing them finds nothing wrong and only the check of the host name can
    // refuse it.
    std::string host;
    std::string message;
  } cases[] = {
      {"https://evil.example", localHost(), "cross-origin request from https://evil.example refused"},
      // a page whose name now resolves to the agent: same origin in the browser's eyes
      {"http://evil.example:" + port, "evil.example:" + port, "host evil.example is not allowed"},
  };
  for (const auto& c : cases) {
    auto ws = connectTo(c.origin);
    websocket::response_type answer;
    beast::error_code ec;
    // This overload reports the refusal through `ec` and keeps the HTTP answer, so its status and
    // body can be checked.
    ws->handshake(answer, c.host, "/api/v1/miners/ws", ec);
    EXPECT_EQ(ec, websocket::error::upgrade_declined) << c.host;
    EXPECT_EQ(answer.result_int(), 403) << c.host;
    auto body = nlohmann::json::parse(answer.body(), nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.body();
    EXPECT_EQ(body.value("error_code", ""), "validation_error") << answer.body();
    EXPECT_EQ(body.value("message", "").rfind(c.message, 0), 0u) << answer.body();
  }
  EXPECT_EQ(hub.GetClientCount(), 0);
}

TEST_F(PushHubTest, LargeBrowserMessagesAreDroppedAndTheChannelStaysOpen) {
  auto ws = open();
  next(*ws);
  ASSERT_TRUE(eventually([&] { return hub.GetClientCount() == 1; }));
  const std::string big(1024 * 1024, 'x');
  ws->text(true);
  ws->write(asio::buffer(big));
  // the same again as a binary message in fragments
  ws->binary(true);
  // 1 MiB in pieces of 64 KiB makes 16 fragments. The last starts at 983040, where the sum reaches
  // the full size and sets the final flag; the size must stay a multiple of the piece, or the last
  // buffer would run past the end.
  for (std::size_t at = 0; at < big.size(); at += 64 * 1024)
    ws->write_some(at + 64 * 1024 >= big.size(), asio::buffer(big.data() + at, 64 * 1024));
  // The hub answers the ping only after it has read both messages; the broadcast follows.
  ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) hub.BroadcastJSON({{"type", "after_big_messages"}});
  });
  // This only sends the ping. The pong is picked up by the read in `next`, which runs the
  // callback, and the broadcast made there is what that same read then returns.
  ws->ping({});
  EXPECT_EQ(next(*ws)["type"], "after_big_messages");
  EXPECT_EQ(hub.GetClientCount(), 1);
}

TEST_F(PushHubTest, ClosedBrowsersAreRemovedAndOthersKeepReceiving) {
  auto leaving = open();
  auto staying = open();
  next(*leaving);
  next(*staying);
  ASSERT_TRUE(eventually([&] { return hub.GetClientCount() == 2; }));

  // Capturing starts after both channels are open, so the log holds only what the closes and the
  // third browser cause.
  talvane::testsupport::captureLog();
  leaving->close(websocket::close_code::going_away);
  ASSERT_TRUE(eventually([&] { return hub.GetClientCount() == 1; }));
  auto normal = open();
  next(*normal);
  normal->close(websocket::close_code::normal);
  ASSERT_TRUE(eventually([&] { return hub.GetClientCount() == 1; }));
  // The log is read as soon as the count is back to 1, so the test relies on a close being logged
  // before its client is removed.
  std::string logged = talvane::testsupport::capturedLog();
  // a tab that goes away is routine; a normal close is reported
  EXPECT_EQ(logged.find("⚠️ WebSocket error: websocket: close 1001"), std::string::npos) << logged;
  EXPECT_NE(logged.find("⚠️ WebSocket error: websocket: close 1000"), std::string::npos) << logged;

  hub.BroadcastMiners({});
  EXPECT_EQ(next(*staying), nlohmann::json::parse(R"({"miners":null})"));
}

// A channel opened while the agent was open to everyone must not go on showing the farm once a
// web password is set: every open channel is closed, and a page reconnects with credentials.
TEST_F(PushHubTest, SettingAWebPasswordClosesOpenChannels) {
  auto first = open();
  auto second = open();
  next(*first);
  next(*second);
  ASSERT_TRUE(eventually([&] { return hub.GetClientCount() == 2; }));

  // The request goes straight to the router on the test thread, without a socket and without Host
  // or Origin headers.
  Request req;
  req.method = "POST";
  req.path = req.target = "/api/v1/settings";
  req.body = R"({"scan_interval":120})";
  Response unchanged;
  router.serve(req, unchanged);
  ASSERT_EQ(unchanged.status, 200) << unchanged.bodyView();
  EXPECT_EQ(hub.GetClientCount(), 2) << "other settings leave the channels open";

  req.body = R"({"web_password":"w3b-s3cret"})";
  Response set;
  router.serve(req, set);
  ASSERT_EQ(set.status, 200) << set.bodyView();
  // The channels close on the server thread, so the count has to be waited for.
  ASSERT_TRUE(eventually([&] { return hub.GetClientCount() == 0; }));
  for (auto* ws : {first.get(), second.get()}) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    // With an error code the read does not throw; a table arriving instead of the close would
    // leave `ec` empty and fail the check.
    ws->read(buffer, ec);
    EXPECT_TRUE(ec) << "the channel was closed";
  }
}

// The hub hands tables out on its clock's thread: until it is started, or until that thread
// gets to it, ten tables wait and the eleventh is dropped.
TEST(WSManager, BroadcastQueueHoldsTenTables) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "started, clock not yet run" : "not started");
    // Time and work move only when the test calls `runDue()`, so the queue can fill without being
    // drained, even after `Start()`.
    auto clock = std::make_shared<ManualClock>();
    WSManager hub{WSManagerOptions{.clock = clock}};
    if (started) hub.Start();
    talvane::testsupport::captureLog();
    for (int i = 0; i < 11; ++i) hub.BroadcastMiners({});
    std::string logged = talvane::testsupport::capturedLog();
    std::size_t queued = 0;
    // Each search resumes one past the last hit, so every log line is counted once.
    for (auto pos = logged.find("✅ Queued miners data for broadcast (0 miners)"); pos != std::string::npos;
         pos = logged.find("✅ Queued miners data for broadcast", pos + 1))
      ++queued;
    EXPECT_EQ(queued, 10u);
    EXPECT_NE(logged.find("⚠️ Broadcast channel full, skipping"), std::string::npos);
    EXPECT_EQ(logged.find("📡 Broadcasted"), std::string::npos) << "nothing handed out yet";

    // Captures afresh, so the second count sees only the hand-out.
    talvane::testsupport::captureLog();
    // Tables queued before the start are kept and handed out after it.
    if (!started) hub.Start();
    clock->runDue();
    logged = talvane::testsupport::capturedLog();
    std::size_t handedOut = 0;
    for (auto pos = logged.find("📡 Broadcasted miners data to 0 clients"); pos != std::string::npos;
         pos = logged.find("📡 Broadcasted miners data to 0 clients", pos + 1))
      ++handedOut;
    // Ten, not eleven: the dropped table does not turn up later. One `runDue()` empties the queue
    // and leaves nothing scheduled.
    EXPECT_EQ(handedOut, 10u);
    EXPECT_EQ(clock->pending(), 0u);
  }
}

}  // namespace
}  // namespace talvane::web
