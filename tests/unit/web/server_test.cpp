/*
 * Runs a real HttpServer on the loopback interface and talks to it through blocking client
 * sockets. A test registers its routes, calls startServer, then connects; the fixture ends the I/O
 * threads and the server afterwards. Where timing matters, handlers signal that they were entered
 * and then wait on a shared future, so a test knows which requests are in progress without
 * guessing by sleeping. Such a handler must be released before the test reads its answer, or the
 * read never returns.
 */
#include "web/server.h"

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace talvane::web {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A running server on 127.0.0.1 with an ephemeral port and two I/O threads.
class ServerFixture : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so tests can run side by side; connect asks the
  // server which one it got. A failed ASSERT returns from this helper only, not from the test that
  // called it.
  void startServer(ServerOptions options = {}) {
    server = std::make_unique<HttpServer>(io, router, options);
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    server->start();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The order matters: the threads are stopped and joined before the server is destroyed, so no
  // I/O callback can still be running on it. stop() also drops pending work, so a test that cares
  // about an answer has to read it before it ends.
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    server.reset();
  }

  // Client sockets use a context of their own that is never run. Blocking calls need no running
  // context, and client work stays off the server's two threads.
  tcp::socket connect() {
    tcp::socket socket(clientIo);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    return socket;
  }

  // Sends one request and reads one answer, so the same socket can be passed in again to test
  // keep-alive. The read buffer is dropped on return, which is fine only because a second request
  // is never sent before the first is answered. 11 is Beast's notation for HTTP/1.1.
  http::response<http::string_body> request(tcp::socket& socket, http::verb verb, const std::string& target,
                                            bool keepAlive = true) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(keepAlive);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // An answer to HEAD states a Content-Length but has no body. Without this the parser would
    // wait for bytes that never come.
    if (verb == http::verb::head) parser.skip(true);
    http::read(socket, buffer, parser);
    return parser.release();
  }

  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do. It is an optional so that TearDown
  // can let go of it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  asio::io_context clientIo;
  Router router;
  std::unique_ptr<HttpServer> server;
  std::vector<std::thread> threads;
};

TEST_F(ServerFixture, ServesKeepAliveRequestsAndHeadWithoutBody) {
  router.get("/hello", [](Request& req, Response& res) { res.text(200, "text/plain", "hi " + req.remoteAddress); },
             {.runsInline = true});
  // The handler writes ten bytes; the server must announce that length and leave the bytes out.
  router.handle("HEAD", "/hello", [](Request&, Response& res) { res.text(200, "text/plain", "0123456789"); });
  router.get("/static", [](Request&, Response& res) { res.file(200, "text/plain", "embedded bytes"); });
  startServer();
  auto socket = connect();
  auto first = request(socket, http::verb::get, "/hello");
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "hi 127.0.0.1");
  auto second = request(socket, http::verb::get, "/static");  // same connection
  EXPECT_EQ(second.body(), "embedded bytes");
  auto head = request(socket, http::verb::head, "/hello");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], "10");
  EXPECT_TRUE(head.body().empty());
  // The query is not part of route matching. Coming after HEAD on the same connection, this also
  // shows that no stray body bytes were sent, as they would garble this answer.
  auto third = request(socket, http::verb::get, "/hello?x=1");
  EXPECT_EQ(third.body(), "hi 127.0.0.1");
}

TEST_F(ServerFixture, BlockingHandlerDoesNotHoldUpInlineRoutes) {
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on by each copy, which a plain
  // future does not allow.
  auto released = release.get_future().share();
  router.get("/slow", [released](Request&, Response& res) {
    released.wait();
    res.text(200, "text/plain", "slow done");
  });
  router.get("/fast", [](Request&, Response& res) { res.text(200, "text/plain", "fast"); }, {.runsInline = true});
  startServer();
  auto slowSocket = connect();
  http::request<http::string_body> slowReq{http::verb::get, "/slow", 11};
  http::write(slowSocket, slowReq);
  // Both I/O threads are free: the fast route answers while the slow one is still held.
  for (int i = 0; i < 4; ++i) {
    auto fastSocket = connect();
    EXPECT_EQ(request(fastSocket, http::verb::get, "/fast").body(), "fast");
  }
  // Must come before the read below, which otherwise waits for an answer that is itself waiting
  // for this.
  release.set_value();
  beast::flat_buffer buffer;
  http::response<http::string_body> slowRes;
  http::read(slowSocket, buffer, slowRes);
  EXPECT_EQ(slowRes.body(), "slow done");
}

// Handlers that may block run on the pool the server was given, within that pool's cap: while
// its only thread is taken, a blocking route waits and inline routes still answer.
TEST_F(ServerFixture, BlockingHandlersShareTheGivenPool) {
  TaskGroup pool{TaskGroupOptions{.name = "pool", .maxThreads = 1}};
  std::promise<void> holding, release;
  auto released = release.get_future().share();
  pool.spawn([&holding, released] {
    holding.set_value();
    released.wait();
  });
  // Waits until the pool's only thread is really taken. Without it, /work could get the thread
  // first and the check that it has not run would fail at random.
  holding.get_future().wait();
  // Written on a pool thread and read by the test's thread, hence atomic.
  std::atomic<bool> ran{false};
  router.get("/work", [&ran](Request&, Response& res) {
    ran = true;
    res.text(200, "text/plain", "worked");
  });
  router.get("/fast", [](Request&, Response& res) { res.text(200, "text/plain", "fast"); }, {.runsInline = true});
  startServer({.blocking = &pool});
  auto workSocket = connect();
  http::request<http::string_body> workReq{http::verb::get, "/work", 11};
  http::write(workSocket, workReq);
  for (int i = 0; i < 4; ++i) {
    auto fastSocket = connect();
    EXPECT_EQ(request(fastSocket, http::verb::get, "/fast").body(), "fast");
  }
  EXPECT_FALSE(ran.load()) << "the blocking route ran beside the pool's only thread";
  release.set_value();
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(workSocket, buffer, res);
  EXPECT_EQ(res.body(), "worked");
  EXPECT_TRUE(ran.load());
  pool.wait();
}

// Handlers that talk to miners have a lane of their own with a bound: while it is full, the next
// such request is answered "busy" at once (through the middleware, like any answer), and the
// blocking lane and the inline routes answer as if nothing were running. A slot that comes free
// takes the next request again.
TEST_F(ServerFixture, TheMinersLaneIsBoundedAndHoldsUpNoOtherLane) {
  constexpr int kBound = 3;
  // Reaches zero once all three handlers are inside, the moment at which the lane is known to be
  // full.
  std::latch entered(kBound);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Cleared before the release so that the last request passes straight through; it must not count
  // the latch down again, as the latch is already at zero.
  std::atomic<bool> holding{true};
  router.use([](Request&, Response& res, const Next& next) {
    // Set before next(), so finding the header on the 503 proves that the refusal went through the
    // middleware chain as well.
    res.setHeader("X-Seen", "yes");
    next();
  });
  router.post("/miner", [&](Request&, Response& res) {
    if (holding) {
      entered.count_down();
      released.wait();
    }
    res.text(200, "text/plain", "done");
  }, {.lane = Lane::Miners});
  router.get("/settings", [](Request&, Response& res) { res.text(200, "text/plain", "settings"); });
  router.get("/miners", [](Request&, Response& res) { res.text(200, "text/plain", "list"); }, {.runsInline = true});
  startServer({.maxMinerOperations = kBound});

  std::vector<tcp::socket> held;
  for (int i = 0; i < kBound; ++i) {
    held.push_back(connect());
    http::request<http::string_body> req{http::verb::post, "/miner", 11};
    // Adds Content-Length: 0, which tells the server that this POST has an empty body.
    req.prepare_payload();
    http::write(held.back(), req);
  }
  entered.wait();

  auto extra = connect();
  // The fourth request meets three running ones. It has to be answered while those are still held,
  // so a server that queued it would hang the test here.
  auto refused = request(extra, http::verb::post, "/miner");
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused.body(), "busy: 3 operations running, try again");
  EXPECT_EQ(refused["X-Seen"], "yes");
  auto other = connect();
  // /settings is registered without options and so takes the default lane for blocking handlers,
  // while /miners runs inline; neither may be affected by the full one.
  EXPECT_EQ(request(other, http::verb::get, "/settings").body(), "settings");
  EXPECT_EQ(request(other, http::verb::get, "/miners").body(), "list");

  holding = false;
  release.set_value();
  for (auto& socket : held) {
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 200);
  }
  // The answers were read, so their slots are free again.
  auto again = connect();
  EXPECT_EQ(request(again, http::verb::post, "/miner").result_int(), 200);
}

// The agent answers "busy" with a body of its own choosing, told how many operations run.
TEST_F(ServerFixture, TheBusyAnswerIsTheOneGiven) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  router.post("/miner", [&entered, released](Request&, Response& res) {
    // A promise can be set only once, so this handler relies on the second request being refused
    // before it gets here.
    entered.set_value();
    released.wait();
    res.empty(200);
  }, {.lane = Lane::Miners});
  startServer({.maxMinerOperations = 1,
               .busy = [](Response& res, int running) { res.text(503, "application/json", std::to_string(running)); }});
  auto first = connect();
  http::request<http::string_body> req{http::verb::post, "/miner", 11};
  req.prepare_payload();
  http::write(first, req);
  entered.get_future().wait();
  auto second = connect();
  auto refused = request(second, http::verb::post, "/miner");
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused.body(), "1");
  release.set_value();
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(first, buffer, res);
  EXPECT_EQ(res.result_int(), 200);
}

TEST_F(ServerFixture, ShutdownWaitsForRequestsInProgressAndClosesIdleConnections) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  router.get("/work", [&entered, released](Request&, Response& res) {
    entered.set_value();
    released.wait();
    res.text(200, "text/plain", "finished");
  });
  router.get("/ping", [](Request&, Response& res) { res.text(200, "text/plain", "pong"); }, {.runsInline = true});
  startServer();

  // Answered once and then left open, so at shutdown this connection has no request in progress.
  auto idle = connect();
  EXPECT_EQ(request(idle, http::verb::get, "/ping").body(), "pong");

  auto busy = connect();
  http::request<http::string_body> req{http::verb::get, "/work", 11};
  http::write(busy, req);
  entered.get_future().wait();

  // shutdown blocks its caller, so it runs on another thread while the test checks on it and later
  // lets the handler go. The 20 seconds are only an upper limit; the call is expected to return
  // soon after the release.
  auto shutdown = std::async(std::launch::async, [this] { return server->shutdown(std::chrono::seconds(20)); });
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "shutdown must wait for the request in progress";
  release.set_value();
  auto result = shutdown.get();
  EXPECT_TRUE(result) << (result ? "" : result.error().message);

  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(busy, buffer, res);
  EXPECT_EQ(res.body(), "finished");
  // The request asked for keep-alive by default, but an answer sent during shutdown must tell the
  // client that the connection ends.
  EXPECT_FALSE(res.keep_alive());

  // the idle connection was closed by the server
  char byte;
  boost::system::error_code ec;
  // Nothing more was sent on this connection, so the read can end only with an error, once the
  // server has closed it.
  asio::read(idle, asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

TEST_F(ServerFixture, ShutdownReportsARequestThatOutlivesTheLimit) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  router.get("/stuck", [&entered, released](Request&, Response& res) {
    entered.set_value();
    released.wait();
    res.empty(200);
  });
  startServer();
  auto socket = connect();
  http::request<http::string_body> req{http::verb::get, "/stuck", 11};
  http::write(socket, req);
  entered.get_future().wait();
  // The handler is still held, so the 100 ms run out. shutdown then reports an error and returns;
  // it does not end the handler, which goes on waiting for the release below.
  auto result = server->shutdown(std::chrono::milliseconds(100));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "context deadline exceeded");
  release.set_value();
  // The request ends before the fixture stops the server's threads, so nothing is left
  // half-way between the handler pool and the I/O threads.
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  // Takes an error code and does not check it: after a shutdown that timed out, an answer and a
  // closed connection are both acceptable. The read serves only to wait for the request's end.
  http::read(socket, buffer, res, ec);
}

TEST_F(ServerFixture, SlowClientIsCutOffByTheReadLimit) {
  router.get("/x", [](Request&, Response& res) { res.empty(200); }, {.runsInline = true});
  startServer(ServerOptions{.readTimeout = std::chrono::milliseconds(200)});
  auto socket = connect();
  // The blank line that ends the headers is missing, so the server keeps waiting for the rest
  // until its 200 ms read limit expires.
  asio::write(socket, asio::buffer(std::string_view("GET /x HTTP/1.1\r\nHost: a\r\n")));  // never finishes
  char byte;
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(&byte, 1), ec);  // returns once the server gives up
  EXPECT_TRUE(ec);
}

TEST_F(ServerFixture, OversizedBodyIsRefused) {
  // Would answer 200 with the size if it were ever reached, so the expected 413 shows that the
  // limit was applied before the handler.
  router.post("/upload", [](Request& req, Response& res) { res.text(200, "text/plain", std::to_string(req.body.size())); });
  startServer(ServerOptions{.maxBodyBytes = 1024});
  auto socket = connect();
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.body() = std::string(4096, 'x');
  // Declares a Content-Length of 4096, four times the limit of 1024.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 413);
}

TEST_F(ServerFixture, ListenOnATakenPortFails) {
  startServer();
  // Shares the context and router of the first server but is never started. Only the bind to the
  // port already in use matters here.
  HttpServer second(io, router);
  auto result = second.listen("127.0.0.1", server->port());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("listen tcp"), std::string::npos);
}

}  // namespace
}  // namespace talvane::web
