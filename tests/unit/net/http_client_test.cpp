/*
 * Drives HttpClient against a loopback test server and checks what a caller sees: answers, error
 * kinds and texts, streaming, cancellation, time limits, per-host caps, TLS settings and coroutine
 * use. A test builds a request with get, adjusts its profile or callbacks, then blocks in send or
 * goes through startAsync and await, which turn the completion callback into a future with a
 * bounded wait. Where a request must queue behind another, the test first waits until the server
 * reports the earlier one active. pending() counts unfinished requests, running or queued, and
 * shows that nothing is left behind.
 */
#include "net/http_client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/test_http_server.h"
#include "net/http_client_asio.h"

namespace talvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using talvane::testing::Fnv1a;
using talvane::testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

// Anything that should end "at once" must end well before this, however loaded the machine.
constexpr auto kPrompt = 10s;
using talvane::testsupport::kWaitLimit;

// Byte i comes from its absolute offset, so blob(1000, 1000) equals bytes 1000 to 1999 of the body
// that blob(0, n) builds for a larger n; range answers can be compared without building the whole
// body.
std::string blob(std::uint64_t first, std::uint64_t count) {
  std::string out(count, '\0');
  for (std::uint64_t i = 0; i < count; ++i) out[i] = talvane::testing::blobByte(first + i);
  return out;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// A loopback port nobody listens on: connecting to it is refused.
std::uint16_t closedPort() {
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, after
  // its port number has been read, which leaves the port without a listener.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Starts a request and hands back its result later.
std::future<HttpResult> startAsync(HttpClient& client, HttpRequest request) {
  // The future has to be taken before the promise moves into the completion. The lambda is mutable
  // because set_value changes the promise, and move-only because a promise cannot be copied.
  std::promise<HttpResult> promise;
  auto future = promise.get_future();
  client.start(std::move(request), [p = std::move(promise)](HttpResult r) mutable { p.set_value(std::move(r)); });
  return future;
}

// Reads a future once, since get empties it. If the request does not end in time, the test is
// marked failed and a substitute error comes back, so the caller's checks still run instead of the
// test hanging.
HttpResult await(std::future<HttpResult>& future) {
  if (future.wait_for(kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "request did not end";
    return tl::unexpected(HttpError{HttpErrorKind::Other, "test gave up waiting"});
  }
  return future.get();
}

// Turns the kind into text so that a failed comparison prints a name. The switch has no default,
// which lets compilers warn when an enumerator is added; the final return covers values outside
// the enumeration.
const char* kindName(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Connect: return "Connect";
    case HttpErrorKind::Timeout: return "Timeout";
    case HttpErrorKind::Cancelled: return "Cancelled";
    case HttpErrorKind::Transfer: return "Transfer";
    case HttpErrorKind::Other: return "Other";
  }
  return "?";
}

std::string describe(const HttpResult& result) {
  if (result) return fmt::format("status {}", result->status);
  return fmt::format("{}: {}", kindName(result.error().kind), result.error().message);
}

// No value means the variable is removed, which on POSIX systems is different from setting it to
// empty.
void setEnvironment(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // On Windows an empty value passed to _putenv_s removes the variable.
  _putenv_s(name, value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// GoogleTest builds a new fixture for each test, so the server's request counts start at zero and
// no connection carries over from one test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  TestHttpServer server;
  HttpClient client;  // declared last: it ends (cancelling what hangs) before the server
};

TEST_F(HttpClientTest, CollectsStatusBodyAndHeadersInArrivalOrder) {
  const auto result = client.send(get(server.url("/hello")));

  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "hello");
  // Keeps just the X- headers, as the server also sends ones such as Content-Length. X-Order
  // arrives twice with X-Trace between, so merging or sorting by name would break the comparison.
  Headers custom;
  for (const auto& h : result->headers) {
    if (h.first.rfind("X-", 0) == 0) custom.push_back(h);
  }
  EXPECT_EQ(custom, (Headers{{"X-Order", "1"}, {"X-Trace", "a"}, {"X-Order", "2"}}));
  EXPECT_EQ(result->header("x-order"), "1");  // first one, any case
  EXPECT_EQ(result->header("content-length"), "5");
  EXPECT_EQ(result->header("X-Missing"), std::nullopt);
  EXPECT_EQ(client.pending(), 0u);
}

TEST_F(HttpClientTest, SendsMethodHeadersAndNothingUninvited) {
  struct Case {
    std::string method;
    std::string body;
    Headers headers;
    std::vector<std::string> expectedLines;
    std::vector<std::string> absentFragments;
  };
  // libcurl adds a form Content-Type to a POST on its own and drops a custom header that has
  // nothing after the colon, so the rows check that the first is absent and that X-Empty still
  // goes out. An empty POST states Content-Length: 0, while GET and DELETE without a body state no
  // length.
  const Case cases[] = {
      {"GET", "", {{"X-One", "1"}, {"X-Two", "2"}, {"X-Empty", ""}}, {"GET", "X-One: 1", "X-Two: 2", "X-Empty: "}, {"Content-Length"}},
      {"POST", "a=1", {}, {"POST", "Content-Length: 3"}, {"Content-Type", "Expect"}},
      {"POST", "", {}, {"POST", "Content-Length: 0"}, {"Content-Type"}},
      {"PUT", "x", {{"Content-Type", "application/json"}}, {"PUT", "Content-Type: application/json", "Content-Length: 1"}, {}},
      {"DELETE", "", {}, {"DELETE"}, {"Content-Length"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    HttpRequest request = get(server.url("/echo"));
    request.method = c.method;
    request.body = c.body;
    request.headers = c.headers;

    const auto result = client.send(std::move(request));

    ASSERT_TRUE(result) << describe(result);
    std::vector<std::string> lines;
    std::string_view rest = result->body;
    // The echo is split into one method or header line per element. The npos case is needed for a
    // last line without a newline: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.method);
    // The request's own headers keep their order.
    std::vector<std::string> seen;
    // Collects the expected lines in the order they arrived, so one comparison catches a missing
    // line, a wrong order and a repeat.
    for (const auto& line : lines) {
      if (std::find(c.expectedLines.begin(), c.expectedLines.end(), line) != c.expectedLines.end()) seen.push_back(line);
    }
    EXPECT_EQ(seen, c.expectedLines);
    for (const auto& absent : c.absentFragments) EXPECT_THAT(result->body, ::testing::Not(HasSubstr(absent)));
  }
}

// curl writes the method and header lines as given: a CR, LF or NUL in any of them would end
// the line and let a caller's text add headers (or a request) of its choosing. Such a request
// fails before any connection is made, and its error names the part but never shows the value,
// which may be a key.
TEST_F(HttpClientTest, RefusesMethodsAndHeadersThatCouldSmuggleInLines) {
  struct Case {
    const char* name;
    std::string method;
    Headers headers;
    std::string names;  // what the error points at
  };
  // The NUL row passes an explicit length because a std::string made from the bare literal would
  // stop at the NUL. Each refused text carries "X: y", which is what the check on the message
  // looks for.
  const Case cases[] = {
      {"CR LF in a value", "GET", {{"X-One", "1"}, {"X-API-KEY", "a\r\nX: y"}}, "the value of header X-API-KEY"},
      {"LF alone in a value", "POST", {{"X-Trace", "a\nX: y"}}, "the value of header X-Trace"},
      {"NUL in a value", "GET", {{"X-Trace", std::string("a\0X: y", 7)}}, "the value of header X-Trace"},
      {"CR LF in a name", "GET", {{"X-A\r\nX: y\r\nX-B", "1"}}, "a header name"},
      {"CR LF in the method", "GET /other HTTP/1.1\r\nX: y\r\nX-B:", {}, "the method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = get(server.url("/echo"));
    request.method = c.method;
    request.headers = c.headers;

    const auto result = client.send(std::move(request));

    ASSERT_FALSE(result) << describe(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Other);
    EXPECT_THAT(result.error().message, HasSubstr("request refused: " + c.names));
    EXPECT_THAT(result.error().message, ::testing::Not(HasSubstr("X: y")));
  }
  EXPECT_EQ(server.requestCount(), 0) << "nothing reached the server";

  // A tab is an ordinary header byte: that request goes out.
  HttpRequest tab = get(server.url("/echo"));
  tab.headers = {{"X-Tab", "a\tb"}};
  const auto sent = client.send(std::move(tab));
  ASSERT_TRUE(sent) << describe(sent);
  EXPECT_THAT(sent->body, HasSubstr("X-Tab: a\tb"));
}

TEST_F(HttpClientTest, StatusCodesAndRedirectsAreAnswers) {
  struct Case {
    const char* target;
    bool followRedirects;
    long status;
    std::string body;
    const char* presentHeader;
    const char* absentHeader;  // headers are the final answer's only
  };
  // An error status or an unfollowed redirect is still a result, not an error. In the followed row
  // the 302 had a Location header and the final answer has none, so its absence shows that the
  // headers of the first hop were dropped.
  const Case cases[] = {
      {"/status/503", false, 503, "status 503", "Content-Length", "Location"},
      {"/status/404", false, 404, "status 404", "Content-Length", "Location"},
      {"/redirect", false, 302, "", "Location", "X-Trace"},
      {"/redirect", true, 200, "hello", "X-Trace", "Location"},
      {"/blob/0", false, 200, "", "Accept-Ranges", "Location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} follow={}", c.target, c.followRedirects));
    HttpRequest request = get(server.url(c.target));
    request.profile.followRedirects = c.followRedirects;
    const auto result = client.send(std::move(request));
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_TRUE(result->header(c.presentHeader).has_value()) << c.presentHeader;
    EXPECT_FALSE(result->header(c.absentHeader).has_value()) << c.absentHeader;
  }
}

TEST_F(HttpClientTest, FailuresCarryTheirKindAndAReadableMessage) {
  const std::uint16_t refused = closedPort();
  struct Case {
    const char* name;
    std::string url;
    std::function<void(HttpRequest&)> adjust;
    HttpErrorKind kind;
    std::string fragment;
  };
  const Case cases[] = {
      {"refused", fmt::format("http://127.0.0.1:{}/x", refused), nullptr, HttpErrorKind::Connect, "connection refused"},
      {"total limit", server.url("/hang"), [](HttpRequest& r) { r.profile.total = 300ms; }, HttpErrorKind::Timeout,
       "timed out after 300 ms"},
      {"low speed", server.url("/stall/1000"),
       [](HttpRequest& r) {
         // The server sends 1000 bytes and then goes silent, so the speed stays under 1,000,000
         // bytes/s for the whole second and this limit ends the request.
         r.profile.lowSpeedLimit = 1'000'000;
         r.profile.lowSpeedTime = 1s;
       },
       HttpErrorKind::Timeout, "transfer slower than 1000000 bytes/s"},
      {"empty answer", server.url("/close"), nullptr, HttpErrorKind::Transfer, ""},
      {"truncated answer", server.url("/truncated"), nullptr, HttpErrorKind::Transfer, ""},
      {"body consumer stops", server.url("/blob/100000"),
       [](HttpRequest& r) { r.onData = [](std::string_view) { return false; }; }, HttpErrorKind::Transfer,
       "response body consumer stopped the transfer"},
      {"body source stops", server.url("/upload"),
       [](HttpRequest& r) {
         r.method = "POST";
         // No value from the source means abort, in contrast to 0, which ends the body normally.
         r.bodySource = [](char*, std::size_t) -> std::optional<std::size_t> { return std::nullopt; };
         r.uploadSize = 10;
       },
       HttpErrorKind::Transfer, "request body source stopped the transfer"},
      {"body consumer throws", server.url("/blob/10"),
       [](HttpRequest& r) { r.onData = [](std::string_view) -> bool { throw std::runtime_error("disk full"); }; },
       HttpErrorKind::Other, "disk full"},
      {"scheme not allowed", fmt::format("ftp://127.0.0.1:{}/x", refused), nullptr, HttpErrorKind::Other, ""},
      {"malformed URL", "http://[::1", nullptr, HttpErrorKind::Other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = get(c.url);
    if (c.adjust) c.adjust(request);
    // Copied first, as the request is moved into send and the title check below still needs the
    // method.
    const std::string method = request.method;
    const auto began = Clock::now();

    const auto result = client.send(std::move(request));

    ASSERT_FALSE(result) << describe(result);
    // Compared as names for readable output; the std::string on one side makes this a comparison
    // of text and not of two pointers.
    EXPECT_EQ(kindName(result.error().kind), std::string(kindName(c.kind))) << result.error().message;
    const std::string title = method == "POST" ? "Post" : "Get";
    EXPECT_THAT(result.error().message, StartsWith(fmt::format("{} \"{}\": ", title, c.url)));
    EXPECT_THAT(result.error().message, HasSubstr(c.fragment));
    EXPECT_LT(Clock::now() - began, kPrompt);
  }
  EXPECT_EQ(client.pending(), 0u);
}

// A listener whose accept queue is full drops further SYNs, so a connect neither succeeds
// nor is refused: only the connect limit ends it.
TEST_F(HttpClientTest, ConnectLimitEndsAConnectThatGetsNoAnswer) {
  asio::io_context io;
  asio::ip::tcp::acceptor full(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
  // The acceptor's constructor already listens with the default backlog; this second call asks for
  // the shortest queue, so that a few connects are enough to fill it.
  full.listen(0);
  const auto endpoint = full.local_endpoint();
  // The sockets stay open to the end of the test, as closing them could free places in the queue.
  // The connects are asynchronous because a blocking one would hang once the queue is full.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 8; ++i) {
    fillers.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    fillers.back()->async_connect(endpoint, [](boost::system::error_code) {});
  }
  io.run_for(300ms);  // the queue takes what it can; the rest stays unanswered

  HttpRequest request = get(fmt::format("http://127.0.0.1:{}/x", endpoint.port()));
  // Well below the total of 20 s, and the message names the 300 ms connect limit, so the test can
  // tell which of the two ended the request.
  request.profile.connect = 300ms;
  request.profile.total = 20s;
  const auto began = Clock::now();
  const auto result = client.send(std::move(request));

  ASSERT_FALSE(result) << describe(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout) << result.error().message;
  EXPECT_THAT(result.error().message, HasSubstr("connect timed out after 300 ms"));
  EXPECT_LT(Clock::now() - began, kPrompt);
}

TEST_F(HttpClientTest, ContextCancelsInFlightRequestsAtOnce) {
  enum class Canceller { OtherThread, BodyCallback };
  for (Canceller who : {Canceller::OtherThread, Canceller::BodyCallback}) {
    SCOPED_TRACE(who == Canceller::OtherThread ? "from another thread" : "from the body callback");
    const Context context = Context::background().withCancel();
    // The body callback runs on another thread while the test waits; the promise tells the test
    // that data is flowing before it cancels.
    std::promise<void> firstChunk;
    std::atomic<bool> signalled{false};
    std::atomic<std::int64_t> received{0};
    HttpRequest request = get(server.url("/stall/65536"));  // half the body, then silence
    request.context = context;
    request.onData = [&](std::string_view chunk) {
      received += static_cast<std::int64_t>(chunk.size());
      // exchange lets the first chunk alone fulfil the promise, since a second set_value would
      // throw. In the callback row the cancel comes before the signal, so it has happened by the
      // time the test resumes.
      if (!signalled.exchange(true)) {
        if (who == Canceller::BodyCallback) context.cancel();
        firstChunk.set_value();
      }
      // Returning false would end the transfer by itself with a Transfer error and hide whether
      // the context did it.
      return true;
    };
    const auto began = Clock::now();
    auto future = startAsync(client, std::move(request));
    ASSERT_EQ(firstChunk.get_future().wait_for(kWaitLimit), std::future_status::ready);
    if (who == Canceller::OtherThread) context.cancel();

    const auto result = await(future);

    ASSERT_FALSE(result) << describe(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled) << result.error().message;
    EXPECT_THAT(result.error().message, HasSubstr("context canceled"));
    EXPECT_GT(received.load(), 0);
    // The body is announced as 131072 bytes, twice what is sent, so a lower count shows that the
    // request ended before the body was complete.
    EXPECT_LT(received.load(), 2 * 65536);
    EXPECT_LT(Clock::now() - began, kPrompt);
    EXPECT_TRUE(server.waitForIdle()) << "the connection was left open";
  }
  EXPECT_EQ(client.pending(), 0u);
}

TEST_F(HttpClientTest, ContextCancelsQueuedRequestsAndBeforeStart) {
  // One connection per host: the first request hangs and holds it, the second waits.
  const Context holderContext = Context::background().withCancel();
  HttpRequest holder = get(server.url("/hang"));
  holder.profile.maxConnectionsPerHost = 1;
  holder.context = holderContext;
  auto holding = startAsync(client, std::move(holder));
  // The holder must own the slot before the waiter starts, otherwise the waiter could be served
  // first.
  ASSERT_TRUE(server.waitForActive(1));

  const Context waiterContext = Context::background().withCancel();
  HttpRequest waiter = get(server.url("/hello"));
  waiter.profile.maxConnectionsPerHost = 1;
  waiter.context = waiterContext;
  auto waiting = startAsync(client, std::move(waiter));
  EXPECT_EQ(client.pending(), 2u);

  waiterContext.cancel();
  const auto waited = await(waiting);
  ASSERT_FALSE(waited) << describe(waited);
  EXPECT_EQ(waited.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(holding.wait_for(0s), std::future_status::timeout) << "the holder must be untouched";
  EXPECT_EQ(client.pending(), 1u);

  holderContext.cancel();
  const auto held = await(holding);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(server.requestCount(), 1) << "the cancelled waiter never reached the server";

  // Already cancelled: ends without a connection.
  const Context dead = Context::background().withCancel();
  dead.cancel();
  HttpRequest late = get(server.url("/hello"));
  late.context = dead;
  const auto lateResult = client.send(std::move(late));
  ASSERT_FALSE(lateResult);
  EXPECT_EQ(lateResult.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(server.requestCount(), 1);
  EXPECT_EQ(client.pending(), 0u);
}

TEST_F(HttpClientTest, EarlierOfContextDeadlineAndTotalLimitApplies) {
  struct Case {
    const char* name;
    std::chrono::milliseconds contextTimeout;
    std::chrono::milliseconds total;
    std::string fragment;
  };
  // Both rows end as Timeout after about 300 ms; only the text tells the two limits apart.
  const Case cases[] = {
      {"context deadline first", 300ms, 30s, "context deadline exceeded"},
      {"total limit first", 30s, 300ms, "timed out after 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = get(server.url("/hang"));
    request.context = Context::background().withTimeout(c.contextTimeout);
    request.profile.total = c.total;
    const auto began = Clock::now();
    const auto result = client.send(std::move(request));
    ASSERT_FALSE(result) << describe(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout);
    EXPECT_THAT(result.error().message, HasSubstr(c.fragment));
    EXPECT_LT(Clock::now() - began, kPrompt);
  }
}

// A request waiting for a host slot has the same length to wait for it, and then its own limit
// in full: the second of two 1.5 s requests to a host that takes one at a time ends after about
// 3 s, and its 2.5 s limit is not spent by the wait.
TEST_F(HttpClientTest, TheWaitForAHostSlotDoesNotSpendTheRequestsOwnLimit) {
  HttpRequest first = get(server.url("/slow/1500"));
  first.profile.maxConnectionsPerHost = 1;
  auto firstResult = startAsync(client, std::move(first));
  // Makes sure the first request holds the slot; if the second were served first, there would be
  // no wait to measure.
  ASSERT_TRUE(server.waitForActive(1));

  HttpRequest second = get(server.url("/slow/1500"));
  second.profile.maxConnectionsPerHost = 1;
  second.profile.total = 2500ms;
  const auto result = client.send(std::move(second));
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->body, "slow");
  const auto firstDone = await(firstResult);
  EXPECT_TRUE(firstDone) << describe(firstDone);
  EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(HttpClientTest, TheWaitForAHostSlotIsBoundedByTheRequestsLimit) {
  HttpRequest holder = get(server.url("/hang"));
  holder.profile.maxConnectionsPerHost = 1;
  // This future is never read. One that comes from a promise does not block when destroyed, and
  // the fixture's client cancels the request as it ends.
  auto holding = startAsync(client, std::move(holder));
  ASSERT_TRUE(server.waitForActive(1));

  HttpRequest waiter = get(server.url("/hello"));
  waiter.profile.maxConnectionsPerHost = 1;
  waiter.profile.total = 300ms;
  const auto began = Clock::now();
  const auto result = client.send(std::move(waiter));

  ASSERT_FALSE(result) << describe(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout);
  // The text separates a limit spent in the queue from one spent on the transfer, as both have the
  // Timeout kind.
  EXPECT_THAT(result.error().message, HasSubstr("waiting for a connection"));
  EXPECT_LT(Clock::now() - began, kPrompt);
  EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(HttpClientTest, PerHostCapMakesExtraRequestsWait) {
  struct Case {
    int cap;
    int expectedPeak;
  };
  // A cap of 0 means no cap: all three requests run together, so the peak is 3.
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{0, 3}}) {
    SCOPED_TRACE(fmt::format("cap {}", c.cap));
    TestHttpServer slowServer;
    std::vector<std::future<HttpResult>> futures;
    for (int i = 0; i < 3; ++i) {
      // Each answer takes 400 ms, time enough for the requests to overlap wherever the cap allows
      // it, and for all three to be pending below.
      HttpRequest request = get(slowServer.url("/slow/400"));
      request.profile.maxConnectionsPerHost = c.cap;
      request.profile.reuseConnections = false;
      futures.push_back(startAsync(client, std::move(request)));
    }
    EXPECT_EQ(client.pending(), 3u);
    for (auto& future : futures) {
      const auto result = await(future);
      ASSERT_TRUE(result) << describe(result);
      EXPECT_EQ(result->body, "slow");
    }
    EXPECT_EQ(slowServer.maxConcurrent(), c.expectedPeak);
    EXPECT_EQ(slowServer.requestCount(), 3);
    EXPECT_EQ(client.pending(), 0u);
  }
}

TEST_F(HttpClientTest, PerHostCapDoesNotHoldOtherHosts) {
  HttpRequest holder = get(server.url("/hang"));
  holder.profile.maxConnectionsPerHost = 1;
  auto holding = startAsync(client, std::move(holder));
  ASSERT_TRUE(server.waitForActive(1));

  // Both servers run on the loopback address and differ in port, so the cap has to be counted per
  // host and port.
  TestHttpServer other;
  HttpRequest request = get(other.url("/hello"));
  request.profile.maxConnectionsPerHost = 1;
  const auto result = client.send(std::move(request));
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->body, "hello");
  EXPECT_EQ(client.pending(), 1u);  // the holder still hangs; the client's end cancels it
}

TEST_F(HttpClientTest, RangeRequestsReturnTheAskedBytes) {
  constexpr std::uint64_t kSize = 100'000;
  struct Case {
    std::int64_t first;
    std::optional<std::int64_t> last;
    std::uint64_t expectedFirst;
    std::uint64_t expectedCount;
  };
  // Both ends are inclusive, so 1000-1999 is 1000 bytes and 0-0 is one. Without an end the range
  // runs to the last byte, 99999; an end beyond the body is cut back to it, so 99999-200000 yields
  // one byte.
  const Case cases[] = {
      {1000, 1999, 1000, 1000},
      {99'000, std::nullopt, 99'000, 1000},
      {0, 0, 0, 1},
      {99'999, 200'000, 99'999, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}-{}", c.first, c.last ? std::to_string(*c.last) : ""));
    HttpRequest request = get(server.url(fmt::format("/blob/{}", kSize)));
    request.range = std::pair{c.first, c.last};
    const auto result = client.send(std::move(request));
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->status, 206);
    EXPECT_EQ(result->header("Content-Range"),
              fmt::format("bytes {}-{}/{}", c.expectedFirst, c.expectedFirst + c.expectedCount - 1, kSize));
    EXPECT_EQ(result->body, blob(c.expectedFirst, c.expectedCount));
  }
}

TEST_F(HttpClientTest, UploadsStreamedAndInMemoryBodies) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool streamed;
    bool sizeKnown;
    std::string method;
  };
  // The second row leaves uploadSize unset and is sent chunked; in the third the string itself
  // gives the length.
  const Case cases[] = {
      {"64 MiB streamed, length known", 64ull << 20, true, true, "POST"},
      {"3 MiB streamed, chunked", 3ull << 20, true, false, "PUT"},
      {"100 KiB string", 100ull << 10, false, true, "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fnv1a expected;
    std::uint64_t produced = 0;
    HttpRequest request = get(server.url("/upload"));
    request.method = c.method;
    if (c.streamed) {
      // Called repeatedly for up to room bytes; returning 0, once produced reaches size, ends the
      // body. The hash is updated as the bytes are handed over, so the test never has to hold all
      // 64 MiB in memory at once.
      request.bodySource = [&, size = c.size](char* buffer, std::size_t room) -> std::optional<std::size_t> {
        // Odd piece sizes so chunk boundaries never line up with the buffer.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({room, 100'003, size - produced}));
        for (std::size_t i = 0; i < n; ++i) buffer[i] = talvane::testing::blobByte(produced + i);
        expected.update(std::string_view(buffer, n));
        produced += n;
        return n;
      };
      if (c.sizeKnown) request.uploadSize = static_cast<std::int64_t>(c.size);
    } else {
      request.body = blob(0, c.size);
      expected.update(request.body);
    }
    HttpProgress last;
    request.onProgress = [&](const HttpProgress& p) { last = p; };

    const auto result = client.send(std::move(request));

    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->status, 200);
    // The server answers with the byte count and the hash of what it received, so a lost, repeated
    // or altered piece shows here.
    EXPECT_EQ(result->body, fmt::format("{} {}", c.size, expected.hex()));
    EXPECT_EQ(last.uploaded, static_cast<std::int64_t>(c.size));
    if (c.sizeKnown) {
      EXPECT_EQ(last.uploadTotal, static_cast<std::int64_t>(c.size));
    }
  }
}

TEST_F(HttpClientTest, StreamsLargeDownloadsThroughOnData) {
  constexpr std::uint64_t kSize = 32ull << 20;
  Fnv1a got;
  std::uint64_t bytes = 0;
  std::vector<HttpProgress> progress;
  HttpRequest request = get(server.url(fmt::format("/blob/{}", kSize)));
  request.onData = [&](std::string_view chunk) {
    got.update(chunk);
    bytes += chunk.size();
    return true;
  };
  request.onProgress = [&](const HttpProgress& p) { progress.push_back(p); };

  const auto result = client.send(std::move(request));

  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->status, 200);
  // With onData set, the bytes go to the callback and the result's body stays empty.
  EXPECT_TRUE(result->body.empty());
  EXPECT_EQ(bytes, kSize);
  Fnv1a expected;
  expected.update(blob(0, kSize));
  EXPECT_EQ(got.hex(), expected.hex());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().downloaded, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(progress.back().downloadTotal, static_cast<std::int64_t>(kSize));
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].downloaded, progress[i].downloaded);
}

// A streamed body can be judged by its head: onHead gets the final answer's status and headers
// once, before its first body byte; interim answers and redirects being followed are not reported.
TEST_F(HttpClientTest, OnHeadReportsTheFinalAnswerBeforeItsBody) {
  struct Case {
    std::string name;
    std::string target;
    std::function<void(HttpRequest&)> setup;
    long status;
    std::string header;
    std::string value;
  };
  // The body of /status/502 is "status 502", which is 10 bytes long. In the two redirect rows the
  // same target reports 302 or 200 depending on the profile alone.
  const Case cases[] = {
      {"plain answer", "/hello", nullptr, 200, "X-Trace", "a"},
      {"error status", "/status/502", nullptr, 502, "Content-Length", "10"},
      {"redirect not followed", "/redirect", nullptr, 302, "Location", "/hello"},
      {"redirect followed", "/redirect", [](HttpRequest& r) { r.profile.followRedirects = true; }, 200, "X-Trace", "a"},
      {"after 100 Continue", "/upload",
       [](HttpRequest& r) {
         r.method = "POST";
         r.uploadSize = 3;
         // exchange returns the old flag: the first call copies three bytes, the next returns 0
         // and ends the body. The flag lives in the lambda, so each run of setup starts afresh.
         r.bodySource = [sent = false](char* buffer, std::size_t) mutable -> std::optional<std::size_t> {
           if (std::exchange(sent, true)) return 0;
           std::memcpy(buffer, "abc", 3);
           return 3;
         };
       },
       200, "Connection", "close"},
      {"HEAD", "/hello", [](HttpRequest& r) { r.method = "HEAD"; }, 200, "X-Order", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A list and not a flag, so an interim 100, a followed 302 or a second report would show up as
    // an extra entry.
    std::vector<long> heads;
    std::optional<std::string> value;
    bool bodyBeforeHead = false;
    HttpRequest request = get(server.url(c.target));
    if (c.setup) c.setup(request);
    request.onHead = [&](long status, const Headers& headers) {
      heads.push_back(status);
      for (const auto& [name, v] : headers) {
        if (name == c.header && !value) value = v;
      }
    };
    request.onData = [&](std::string_view) {
      if (heads.empty()) bodyBeforeHead = true;
      return true;
    };
    const auto result = client.send(std::move(request));
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(heads, std::vector<long>{c.status});
    EXPECT_EQ(value, c.value);
    EXPECT_FALSE(bodyBeforeHead);
  }
}

TEST_F(HttpClientTest, ManyConcurrentRequestsAllEnd) {
  const std::uint16_t refused = closedPort();
  // Every third request goes to the closed port, from i = 0 on, which makes 100 refused and 200
  // answered.
  constexpr int kCount = 300;
  std::vector<std::future<HttpResult>> futures;
  for (int i = 0; i < kCount; ++i) {
    HttpRequest request = get(i % 3 == 0 ? fmt::format("http://127.0.0.1:{}/", refused) : server.url("/hello"));
    request.profile.reuseConnections = false;
    request.profile.maxConnectionsPerHost = 2;
    futures.push_back(startAsync(client, std::move(request)));
  }
  int answered = 0;
  int refusedCount = 0;
  for (auto& future : futures) {
    const auto result = await(future);
    if (result && result->body == "hello") ++answered;
    if (!result && result.error().kind == HttpErrorKind::Connect) ++refusedCount;
  }
  EXPECT_EQ(answered, kCount - kCount / 3);
  EXPECT_EQ(refusedCount, kCount / 3);
  EXPECT_LE(server.maxConcurrent(), 2);
  EXPECT_EQ(client.pending(), 0u);
}

TEST_F(HttpClientTest, CompletionMayStartMoreButNotBlock) {
  // The inner completion refers to these variables themselves, not to the outer lambda, so it
  // stays valid after the outer one has finished.
  std::promise<HttpResult> nested;
  std::promise<HttpResult> blocking;
  auto nestedResult = nested.get_future();
  auto blockingResult = blocking.get_future();
  client.start(get(server.url("/hello")), [&](HttpResult) {
    // send waits for a completion that this same thread would have to deliver, so it reports an
    // error here where waiting would hang for ever. start returns without waiting and is therefore
    // allowed.
    blocking.set_value(client.send(get(server.url("/hello"))));  // refused on the engine thread
    client.start(get(server.url("/hello")), [&](HttpResult r) { nested.set_value(std::move(r)); });
  });

  ASSERT_EQ(blockingResult.wait_for(kWaitLimit), std::future_status::ready);
  const auto refused = blockingResult.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Other);
  EXPECT_THAT(refused.error().message, HasSubstr("engine thread"));
  ASSERT_EQ(nestedResult.wait_for(kWaitLimit), std::future_status::ready);
  const auto second = nestedResult.get();
  ASSERT_TRUE(second) << describe(second);
  EXPECT_EQ(second->body, "hello");
}

TEST(HttpClientLifetime, DestroyingTheClientEndsEverythingAsCancelled) {
  TestHttpServer server;
  std::vector<std::future<HttpResult>> futures;
  auto client = std::make_unique<HttpClient>();
  for (int i = 0; i < 3; ++i) {  // two hang, the third waits for a slot
    HttpRequest request = get(server.url("/hang"));
    request.profile.maxConnectionsPerHost = 2;
    futures.push_back(startAsync(*client, std::move(request)));
  }
  // Two running requests fill the cap, so the third is surely queued and the destructor has to
  // deal with both states.
  ASSERT_TRUE(server.waitForActive(2));
  EXPECT_EQ(client->pending(), 3u);

  const auto began = Clock::now();
  client.reset();
  EXPECT_LT(Clock::now() - began, kPrompt);

  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << "every completion ran before the client was gone";
    const auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled);
    EXPECT_THAT(result.error().message, HasSubstr("http client closed"));
  }
  EXPECT_TRUE(server.waitForIdle());
}

// The trust store comes from SSL_CERT_FILE when it is set. The server speaks plain HTTP, so
// no handshake can succeed; what differs is whether the named file was tried.
TEST(HttpClientTls, HonoursSslCertFile) {
  TestHttpServer server;
  const std::string bogus = "/nonexistent/talvane-test-ca.pem";
  struct Case {
    const char* name;
    bool setFile;
  };
  for (const Case c : {Case{"SSL_CERT_FILE set", true}, Case{"system store", false}}) {
    SCOPED_TRACE(c.name);
    // The value is copied before any change, because the pointer from getenv may become invalid
    // once the environment is modified.
    const char* previous = std::getenv("SSL_CERT_FILE");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    // The second row removes the variable, so a value set on the machine cannot influence it.
    setEnvironment("SSL_CERT_FILE", c.setFile ? std::optional<std::string>(bogus) : std::nullopt);
    HttpClient client;  // reads the variables now
    // Restored before the first assertion, as a failed ASSERT leaves the test at once and would
    // carry the setting into later tests.
    setEnvironment("SSL_CERT_FILE", saved);

    const std::string url = fmt::format("https://127.0.0.1:{}/hello", server.port());
    const auto result = client.send(get(url));

    ASSERT_FALSE(result) << describe(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Other) << result.error().message;
    EXPECT_THAT(result.error().message, StartsWith(fmt::format("Get \"{}\": ", url)));
    if (c.setFile) {
      // The path appears in the error only if the client tried to load that file.
      EXPECT_THAT(result.error().message, HasSubstr(bogus));
    } else {
      EXPECT_THAT(result.error().message, ::testing::Not(HasSubstr(bogus)));
    }
  }
}

TEST(HttpClientCoroutine, AwaitsTheResultOnTheCallersExecutor) {
  TestHttpServer server;
  HttpClient client;
  asio::io_context io;
  std::optional<HttpResult> result;
  std::thread::id resumedOn;
  // The request runs on the client's own thread, but the coroutine must continue on io. io runs on
  // the test's thread, so the two thread ids have to match.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await asyncSend(client, get(server.url("/hello")));
        resumedOn = std::this_thread::get_id();
      },
      [](std::exception_ptr e) {
        // Rethrowing from the completion handler makes the exception leave run, where the test
        // framework reports it; otherwise it would be lost.
        if (e) std::rethrow_exception(e);
      });

  // No run_for: run() must not return while the request is in flight.
  io.run();

  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << describe(*result);
  EXPECT_EQ((*result)->body, "hello");
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(HttpClientCoroutine, AsioCancellationCancelsTheRequest) {
  using namespace asio::experimental::awaitable_operators;
  TestHttpServer server;
  HttpClient client;
  asio::io_context io;
  // Index 0 holds the request's result, index 1 the timer, whose empty result becomes monostate.
  std::optional<std::variant<HttpResult, std::monostate>> outcome;
  const auto began = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 200ms);
        HttpRequest request = get(server.url("/hang"));
        request.profile.total = 30s;
        // The || operator cancels the side that loses and resumes only after it too has finished.
        // That is why pending must be 0 afterwards.
        outcome = co_await (asyncSend(client, std::move(request)) || timer.async_wait(asio::use_awaitable));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // Returns as soon as the coroutine is done, and gives up after kWaitLimit if cancellation gets
  // stuck.
  io.run_for(kWaitLimit);

  ASSERT_TRUE(outcome.has_value()) << "the coroutine did not finish";
  EXPECT_EQ(outcome->index(), 1u) << "the timer should win against a hanging server";
  EXPECT_LT(Clock::now() - began, kPrompt);
  EXPECT_EQ(client.pending(), 0u) << "the losing request must have ended";
  EXPECT_TRUE(server.waitForIdle());
}

}  // namespace
}  // namespace talvane::net
