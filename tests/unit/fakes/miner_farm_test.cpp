// The simulated miner farm, exercised over real loopback sockets with a small Beast client.
#include "fakes/miner_farm.h"

#include <future>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "fakes/farm_control.h"
#include "fakes/multipart_reader.h"

namespace talvane::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Makes an awaited operation yield a tuple with the error code first instead of throwing, so a
// refused or reset connection comes back as an ordinary value that a test can compare.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kAgentKey = "agent-key-1";

// ---- client ------------------------------------------------------------------------------

struct Request {
  // The defaults describe a plain GET of the identity document, which is why a bare call(miner) is
  // enough in many tests.
  http::verb method = http::verb::get;
  std::string target = "/api/v1/info";
  // Added with insert, not set, so a name listed twice goes out as two header fields.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/json";
  bool chunked = false;
  // A budget for connect, write and read together, not for each step.
  std::chrono::milliseconds timeout = 5s;
};

// Holds either a failure or a full answer. When error is set, status is still 0 and the body is
// empty, because exchange() fills those fields only after the whole response has been read. Tests
// use status 0 to show that no complete answer arrived.
struct Exchange {
  boost::system::error_code error;
  int status = 0;
  std::string contentType;
  std::string body;
  // Parses without exceptions: a body that is not JSON gives a discarded value, which the Html and
  // InvalidJson fault cases check for. It parses again on each call, so keep the result when
  // reading several fields.
  [[nodiscard]] json doc() const { return json::parse(body, nullptr, false); }
};

// Both parameters are taken by value because the coroutine starts only when its io_context runs;
// references to a caller's temporaries could be dangling by then.
asio::awaitable<Exchange> exchange(MinerHandle miner, Request r) {
  Exchange out;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once and never renewed, so this single deadline covers all later operations on the stream.
  // When it passes, the pending one ends with beast::error::timeout.
  stream.expires_after(r.timeout);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address(miner.ip), miner.port), kTok);
  if (cec) {
    out.error = cec;
    co_return out;
  }
  http::request<http::string_body> req{r.method, r.target, 11};
  req.set(http::field::host, miner.ip);
  for (const auto& [k, v] : r.headers) req.insert(k, v);
  // A POST gets a content type and framing even with an empty body, while a GET without a body
  // gets neither. Framing is one or the other: chunked(true) announces Transfer-Encoding,
  // prepare_payload() sets Content-Length. The upload tests rely on this, as they check that a
  // length is recorded only for uploads that are not chunked.
  if (!r.body.empty() || r.method == http::verb::post) {
    req.set(http::field::content_type, r.contentType);
    req.body() = r.body;
    if (r.chunked) {
      req.chunked(true);
    } else {
      req.prepare_payload();
    }
  }
  // Sends head and body in one go, even with an Expect: 100-continue header; the interim answer is
  // dealt with in the read loop below.
  auto [wec, wn] = co_await http::async_write(stream, req, kTok);
  if (wec) {
    out.error = wec;
    co_return out;
  }
  // Lives outside the loop because one read may take in bytes of the next response. After an
  // interim 100 the start of the final answer may already be here, and a new buffer for each pass
  // would lose it.
  beast::flat_buffer buffer;
  for (;;) {
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(stream, buffer, res, kTok);
    if (rec) {
      out.error = rec;
      co_return out;
    }
    if (res.result_int() == 100) continue;  // interim answer to Expect: 100-continue
    out.status = static_cast<int>(res.result_int());
    out.contentType = std::string(res[http::field::content_type]);
    out.body = std::move(res.body());
    co_return out;
  }
}

// Runs client coroutines on a private io_context; every call is bounded.
template <class T>
T runBounded(asio::awaitable<T> work, std::chrono::seconds limit = 20s) {
  // The calling thread drives this context itself inside run_for(), so no other thread ever runs
  // the coroutine. run_for() returns as soon as the work is done, or at the limit if it is not.
  asio::io_context ioc;
  auto result = asio::co_spawn(ioc, std::move(work), asio::use_future);
  ioc.run_for(limit);
  // Without this check get() would block forever on unfinished work, since nothing runs the
  // context any more. An exception thrown inside the coroutine is rethrown by get().
  if (result.wait_for(0s) != std::future_status::ready) throw std::runtime_error("client did not finish in time");
  return result.get();
}

// Opens a new connection each time, so consecutive calls share no HTTP state; what carries over
// between them is held by the miner.
Exchange call(const MinerHandle& miner, Request r = {}) { return runBounded(exchange(miner, std::move(r))); }

Exchange postJson(const MinerHandle& miner, std::string target, json body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = http::verb::post;
  r.target = std::move(target);
  r.body = body.dump();
  r.headers = std::move(headers);
  return call(miner, std::move(r));
}

// The expectation records a failure but does not stop the test. An answer that is a JSON object
// without a token yields an empty string, and the later calls made with it then fail too.
std::string unlockToken(const MinerHandle& miner, const std::string& password) {
  const auto res = postJson(miner, "/api/v1/unlock", {{"pw", password}});
  EXPECT_EQ(res.status, 200) << res.body;
  return res.doc().value("token", "");
}

std::pair<std::string, std::string> bearer(const std::string& token) { return {"Authorization", "Bearer " + token}; }

// Computes the digest with OpenSSL directly, giving the tests a value to hold against the one the
// farm reports. The array has room for any EVP digest; len comes back as 32 for SHA-256, so the
// result is 64 lower-case hex digits.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Repeatable content: the same size gives the same bytes, so a test can build the blob again
// instead of keeping it. The product alone repeats every 256 bytes; adding i >> 9 shifts the
// pattern by one every 512. Byte 0 is 0, byte 1 is 0xef, and byte 512 is 1 instead of 0, so a
// dropped or swapped 512-byte block changes the hash.
std::string testBlob(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919u + (i >> 9)) & 0xff);
  return s;
}

// Each test uses its own block of addresses and ephemeral ports, so tests never collide with
// other fakes on the machine.
class MinerFarmTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so miners, keys, faults and counters do not
  // leak from one test to the next.
  MinerFarm farm{MinerFarm::Options{.port = 0, .threads = 2}};

  // The default address suits one miner per test. A second miner without an address would get the
  // same one, and the farm throws when an address is already taken.
  MinerHandle addMiner(MinerSpec spec = {}) {
    if (spec.ip.empty()) spec.ip = "127.77.0.10";
    return farm.add(std::move(spec));
  }
};

// ---- identity and keys --------------------------------------------------------------------

TEST_F(MinerFarmTest, IdentityDocumentCarriesDeterministicIdentity) {
  const auto miner = addMiner({.ip = "127.77.1.2", .buildName = "zelmar", .apiKeys = {{std::string(kAgentKey), "ours"}}});
  EXPECT_EQ(miner.mac, "02:54:7F:4D:01:02");

  const auto res = call(miner);
  ASSERT_FALSE(res.error) << res.error.message();
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.contentType, "application/json");
  const auto doc = res.doc();
  EXPECT_EQ(doc["system"]["network_status"]["mac"], "02:54:7F:4D:01:02");
  EXPECT_EQ(doc["system"]["network_status"]["hostname"], "miner-127-77-1-2");
  EXPECT_EQ(doc["build_name"], "zelmar");
  for (const char* key : {"fw_name", "fw_version", "model", "platform", "install_type"}) {
    EXPECT_TRUE(doc[key].is_string() && !doc[key].get<std::string>().empty()) << key;
  }

  // A change of identity is visible in the next answer.
  farm.update(miner.ip, [](MinerSpec& s) { s.buildName = "stock"; });
  EXPECT_EQ(call(miner).doc()["build_name"], "stock");
}

// Identity is open to a client that sends no key, but a key that is sent gets checked. An empty
// X-API-KEY header therefore counts as a wrong key, not as a missing one.
TEST_F(MinerFarmTest, InfoWithApiKeyAnswers200OnlyForInstalledKey) {
  const auto miner = addMiner({.apiKeys = {{std::string(kAgentKey), "ours"}}});
  const struct {
    // nullopt leaves the header out altogether, while an empty string sends it with no value. The
    // two must stay distinct, as they expect 200 and 401.
    std::optional<std::string> key;
    int status;
  } cases[] = {{std::nullopt, 200}, {std::string(kAgentKey), 200}, {"someone-else", 401}, {"", 401}};
  for (const auto& c : cases) {
    Request r;
    if (c.key) r.headers.emplace_back("X-API-KEY", *c.key);
    EXPECT_EQ(call(miner, r).status, c.status) << c.key.value_or("(none)");
  }
  const auto stats = farm.stats(miner.ip);
  // All four requests count, including the two that were refused.
  EXPECT_EQ(stats.count("/api/v1/info"), 4u);
  EXPECT_EQ(stats.lastApiKey, "someone-else");  // the last non-empty key sent
  ASSERT_NE(stats.last("/api/v1/info"), nullptr);
  EXPECT_TRUE(stats.last("/api/v1/info")->hasHeader("X-API-KEY"));
}

// The right password is not enough by itself: a locked miner still answers 403, the same as for a
// wrong password, while one that demands other authentication answers 401.
TEST_F(MinerFarmTest, UnlockAnswersByPasswordAndPolicy) {
  const struct {
    const char* name;
    bool locked;
    bool needsAuth;
    std::string password;
    int status;
  } cases[] = {
      {"right password", false, false, "rovan", 200},
      {"wrong password", false, false, "nope", 403},
      {"locked miner", true, false, "rovan", 403},
      {"other auth demanded", false, true, "rovan", 401},
  };
  std::uint32_t host = 20;
  for (const auto& c : cases) {
    const auto miner = addMiner({.ip = fmt::format("127.77.0.{}", host++), .password = "rovan", .locked = c.locked,
                                 .unlockNeedsAuth = c.needsAuth});
    const auto res = postJson(miner, "/api/v1/unlock", {{"pw", c.password}});
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_FALSE(res.doc().value("token", "").empty()) << c.name;
    }
    const auto stats = farm.stats(miner.ip);
    const auto* last = stats.last("/api/v1/unlock");
    ASSERT_NE(last, nullptr);
    // The body is recorded for refused attempts too, so this shows which password was really sent
    // in every case.
    EXPECT_EQ(json::parse(last->body)["pw"], c.password) << c.name;
  }
}

// Follows one key through its life: absent, refused without a valid token, installed, deleted,
// deleted again. The steps build on each other, so their order matters. The whole run is repeated
// for both statuses a miner may give when asked to delete a key it does not have.
TEST_F(MinerFarmTest, ApiKeyInstallCheckAndDelete) {
  for (const int missingStatus : {404, 422}) {
    // The remainder turns the status into a valid last octet: 404 gives 154 and 422 gives 172, so
    // the two miners do not clash.
    const auto miner = addMiner({.ip = fmt::format("127.77.2.{}", missingStatus % 250), .deleteMissingStatus = missingStatus});
    // Asks whether a key is installed: this path answers 200 to a key the miner knows and 401 to
    // one it does not.
    const auto check = [&](std::string_view key) {
      Request r;
      r.target = "/api/v1/apikeys";
      r.headers.emplace_back("X-API-KEY", std::string(key));
      return call(miner, r).status;
    };
    const json keyBody = {{"description", "added_by_tarko_monitoring_tool"}, {"key", kAgentKey}};

    EXPECT_EQ(check(kAgentKey), 401);
    EXPECT_EQ(postJson(miner, "/api/v1/apikeys", keyBody).status, 401) << "no token";
    EXPECT_EQ(postJson(miner, "/api/v1/apikeys", keyBody, {bearer("forged")}).status, 401);

    const auto token = unlockToken(miner, "rovan");
    EXPECT_EQ(postJson(miner, "/api/v1/apikeys", keyBody, {bearer(token)}).status, 200);
    EXPECT_EQ(check(kAgentKey), 200);
    // Exactly one entry also proves that the two refused installs above left nothing behind.
    EXPECT_EQ(farm.keys(miner.ip), (std::vector<ApiKey>{{std::string(kAgentKey), "added_by_tarko_monitoring_tool"}}));

    const json deleteBody = {{"key", kAgentKey}};
    EXPECT_EQ(postJson(miner, "/api/v1/apikeys/delete", deleteBody, {bearer(token)}).status, 200);
    EXPECT_EQ(check(kAgentKey), 401);
    const auto again = postJson(miner, "/api/v1/apikeys/delete", deleteBody, {bearer(token)});
    EXPECT_EQ(again.status, missingStatus);
    EXPECT_NE(again.body.find("not found"), std::string::npos) << again.body;

    // Comes last because it spoils the token. The same token has just been accepted for an install
    // and for deletes, so the 401 can only come from the revocation.
    farm.revokeTokens(miner.ip);
    EXPECT_EQ(postJson(miner, "/api/v1/apikeys", keyBody, {bearer(token)}).status, 401) << "revoked token";
  }
}

TEST_F(MinerFarmTest, TelemetryDocumentsAndUnknownPaths) {
  // With perfSummaryNeedsBearer set, the installed key that opens the other telemetry paths is not
  // enough for perf-summary; only a token from the unlock call is.
  const auto miner = addMiner({.apiKeys = {{std::string(kAgentKey), "ours"}}, .perfSummaryNeedsBearer = true});
  const std::pair<std::string, std::string> key{"X-API-KEY", std::string(kAgentKey)};
  for (const char* target : {"/api/v1/summary", "/api/v1/chains/factory-info", "/api/v1/metrics?time_slice=86400&step=60"}) {
    const auto res = call(miner, {.target = target, .headers = {key}});
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_TRUE(res.doc().is_object()) << target;
    EXPECT_EQ(call(miner, {.target = target, .headers = {{"X-API-KEY", "wrong"}}}).status, 401) << target;
  }
  // One entry per step: 86400 s at 60 s each makes 1440. No key is sent here, so this also shows
  // that the path, like the identity, is open without one.
  EXPECT_EQ(call(miner, {.target = "/api/v1/metrics?time_slice=86400&step=60"}).doc()["metrics"].size(), 1440u);

  EXPECT_EQ(call(miner, {.target = "/api/v1/perf-summary", .headers = {key}}).status, 401) << "needs a token";
  const auto token = unlockToken(miner, "rovan");
  const auto perf = call(miner, {.target = "/api/v1/perf-summary", .headers = {bearer(token)}});
  EXPECT_EQ(perf.status, 200);
  EXPECT_TRUE(perf.doc().is_object());

  const auto unknown = call(miner, {.target = "/api/v2/whatever"});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.doc().is_object());
  // The three are the call with the right key, the one with the wrong key and the one without a
  // key.
  EXPECT_EQ(farm.stats(miner.ip).count("/api/v1/metrics"), 3u);  // counted without the query
}

// ---- faults -------------------------------------------------------------------------------

TEST_F(MinerFarmTest, FaultModesShapeTheAnswer) {
  const auto miner = addMiner();
  // Each row pairs a fault with a check of what the client then sees. The checks run against a
  // full exchange, so a fault at transport level shows up in error and one in the content shows up
  // in status, type or body.
  const struct {
    FaultSpec fault;
    std::function<void(const Exchange&)> expect;
  } cases[] = {
      {{.mode = Fault::Hang},
       [](const Exchange& e) { EXPECT_EQ(e.error, beast::error::timeout) << e.error.message(); }},
      {{.mode = Fault::Reset},
       [](const Exchange& e) { EXPECT_EQ(e.error, asio::error::connection_reset) << e.error.message(); }},
      {{.mode = Fault::ErrorStatus, .status = 503},
       [](const Exchange& e) {
         EXPECT_EQ(e.status, 503);
         EXPECT_TRUE(e.doc().is_object());
       }},
      {{.mode = Fault::Html},
       [](const Exchange& e) {
         EXPECT_EQ(e.status, 200);
         // rfind with position 0 is a prefix test, so a charset after the type does not matter.
         EXPECT_EQ(e.contentType.rfind("text/html", 0), 0u);
         EXPECT_TRUE(e.doc().is_discarded());
       }},
      {{.mode = Fault::InvalidJson},
       [](const Exchange& e) {
         EXPECT_EQ(e.status, 200);
         EXPECT_EQ(e.contentType, "application/json");
         EXPECT_TRUE(e.doc().is_discarded());
       }},
      {{.mode = Fault::EmptyMac},
       [](const Exchange& e) {
         EXPECT_EQ(e.status, 200);
         EXPECT_EQ(e.doc()["system"]["network_status"]["mac"], "");
       }},
      // The head promises the whole identity document; half of it arrives, then a reset.
      {{.mode = Fault::ResetMidAnswer},
       [](const Exchange& e) {
         // Which error the client gets depends on how far the data got before the reset reached
         // it, so all three are accepted. Status stays 0 even though a head was sent, because the
         // body was never completed.
         EXPECT_TRUE(e.error == asio::error::connection_reset || e.error == http::error::partial_message ||
                     e.error == asio::error::eof)
             << e.error.message();
         EXPECT_EQ(e.status, 0);
       }},
      // An oversized answer is a valid identity document of exactly the size asked for.
      {{.mode = Fault::HugeBody, .bodyBytes = 300'000},
       [&](const Exchange& e) {
         EXPECT_EQ(e.status, 200);
         EXPECT_EQ(e.body.size(), 300'000u);
         EXPECT_EQ(e.doc()["system"]["network_status"]["mac"], miner.mac);
       }},
      // A slow miner still answers; a client that waits less than the delay does not see it.
      {{.mode = Fault::Slow, .delay = 400ms}, [](const Exchange& e) { EXPECT_EQ(e.status, 200); }},
      // A fault limited to other paths leaves the identity alone.
      {{.mode = Fault::ErrorStatus, .pathPrefix = "/api/v1/firmware"}, [](const Exchange& e) { EXPECT_EQ(e.status, 200); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(faultName(c.fault.mode)));
    // Setting a fault replaces the one from the previous row, so there is no need to clear it
    // between cases.
    farm.setFault(miner.ip, c.fault);
    // A hanging miner always uses up the whole wait, so that case gets only 300 ms. The others get
    // 10 s, far more than the 400 ms of the slow case, so that none of them times out by accident.
    c.expect(call(miner, {.timeout = c.fault.mode == Fault::Hang ? 300ms : 10s}));
  }
  // The delay is twenty times the client's patience, so the timeout does not depend on scheduling.
  farm.setFault(miner.ip, {.mode = Fault::Slow, .delay = 2s});
  EXPECT_EQ(call(miner, {.timeout = 100ms}).error, beast::error::timeout);

  farm.clearFault(miner.ip);
  // Last of the 12 requests the wait below counts: ten cases, the abandoned slow one and this one.
  EXPECT_EQ(call(miner).status, 200);
  // Unanswered requests are recorded too (the abandoned slow one may still be in flight).
  EXPECT_TRUE(farm.waitFor(
      miner.ip, [&](const MinerStats& s) { return s.count("/api/v1/info") == std::size(cases) + 2; }, 5s))
      << farm.stats(miner.ip).count("/api/v1/info");
}

TEST_F(MinerFarmTest, OfflineMinerRefusesConnectionsUntilBackOnline) {
  const auto miner = addMiner();
  ASSERT_TRUE(farm.online(miner.ip));
  ASSERT_TRUE(farm.setOnline(miner.ip, false));
  EXPECT_FALSE(farm.online(miner.ip));
  // Refused, not timed out: an offline miner has no listener, so the client learns of it at once.
  EXPECT_EQ(call(miner).error, asio::error::connection_refused);

  ASSERT_TRUE(farm.setOnline(miner.ip, true));
  EXPECT_EQ(farm.handle(miner.ip)->port, miner.port) << "comes back on the same port";
  EXPECT_EQ(call(miner).status, 200);

  // The handle is the test's own copy, so its address and port can still be dialled after the
  // miner is gone. The farm reports an unknown miner through the false from setFault(), not by
  // throwing.
  ASSERT_TRUE(farm.remove(miner.ip));
  EXPECT_FALSE(farm.contains(miner.ip));
  EXPECT_EQ(call(miner).error, asio::error::connection_refused);
  EXPECT_FALSE(farm.setFault(miner.ip, Fault::Hang));
}

// ---- logs WebSocket -----------------------------------------------------------------------

struct WsOutcome {
  // Set for a failed TCP connect as well as for a refused upgrade; the other fields then keep
  // their defaults.
  boost::system::error_code handshakeError;
  std::string firstLine;
  std::string textEcho;
  std::string binaryEcho;
  bool binaryWasBinary = false;
  // Stays 0 unless the session gets as far as the close at its end.
  std::uint16_t closeCode = 0;
};

// Plays one whole session in a fixed order: first line, text echo, binary echo, then a request to
// close. The miner keeps sending log lines in between, so each step has to read past them to find
// its own answer.
asio::awaitable<WsOutcome> logsSession(MinerHandle miner, std::string key) {
  WsOutcome out;
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  // This deadline covers the connect and the handshake only. It is switched off afterwards,
  // because the WebSocket stream keeps its own timers and the two must not both act on the same
  // socket.
  beast::get_lowest_layer(ws).expires_after(10s);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address(miner.ip), miner.port), kTok);
  if (cec) {
    out.handshakeError = cec;
    co_return out;
  }
  ws.set_option(websocket::stream_base::decorator([key](websocket::request_type& r) {
    if (!key.empty()) r.set("x-api-key", key);
  }));
  // The decorator runs while this builds the upgrade request, so it has to be installed before. An
  // empty key sends no header at all.
  auto [hec] = co_await ws.async_handshake(miner.ip, "/api/v1/logs-ws/status", kTok);
  if (hec) {
    out.handshakeError = hec;
    co_return out;
  }
  beast::get_lowest_layer(ws).expires_never();
  // The values are handshake limit, idle limit and keep-alive pings. With pings off, a miner that
  // goes silent ends a pending read after 10 s instead of hanging the test.
  ws.set_option(websocket::stream_base::timeout{10s, 10s, false});

  beast::flat_buffer buffer;
  auto read = [&]() -> asio::awaitable<std::string> {
    // async_read appends to the buffer, so without the clear each message would still carry the
    // ones before it.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTok);
    // A failed read is returned as text, so a mismatch in the test prints the reason next to the
    // expected line.
    co_return ec ? std::string("<error: " + ec.message() + ">") : beast::buffers_to_string(buffer.data());
  };
  out.firstLine = co_await read();

  // Periodic lines keep coming; skip them until the echo arrives.
  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string_view("hello miner")), kTok);
  // The cap of 50 messages ends the search if the echo never comes.
  for (int i = 0; i < 50 && out.textEcho != "hello miner"; ++i) out.textEcho = co_await read();

  ws.binary(true);
  // The length is given explicitly because the third byte is a NUL, at which the plain constructor
  // would stop.
  const std::string blob("\x01\x02\x00\xff", 4);
  co_await ws.async_write(asio::buffer(blob), kTok);
  for (int i = 0; i < 50; ++i) {
    auto m = co_await read();
    // got_text() describes the message just read. Log lines are text, so the first binary message
    // is taken to be the echo.
    if (!ws.got_text()) {
      out.binaryEcho = m;
      out.binaryWasBinary = true;
      break;
    }
  }

  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string_view("close")), kTok);
  // Log lines may still be under way, so reading goes on until it fails. The failing read is the
  // one that takes in the miner's close frame, and only after it does ws.reason() hold the code.
  for (int i = 0; i < 50; ++i) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTok);
    if (ec) break;
  }
  out.closeCode = static_cast<std::uint16_t>(ws.reason().code);
  co_return out;
}

TEST_F(MinerFarmTest, LogsWebSocketStreamsEchoesAndCloses) {
  const auto miner = addMiner({.apiKeys = {{std::string(kAgentKey), "ours"}}, .logInterval = 50ms});

  // upgrade_declined means that the miner answered over HTTP but did not switch protocols, unlike
  // a connection that failed.
  const auto refused = runBounded(logsSession(miner, "not-installed"));
  EXPECT_EQ(refused.handshakeError, websocket::error::upgrade_declined);

  const auto s = runBounded(logsSession(miner, std::string(kAgentKey)));
  ASSERT_FALSE(s.handshakeError) << s.handshakeError.message();
  EXPECT_NE(s.firstLine.find("hashrate"), std::string::npos) << s.firstLine;
  EXPECT_EQ(s.textEcho, "hello miner");
  EXPECT_TRUE(s.binaryWasBinary);
  EXPECT_EQ(s.binaryEcho, std::string("\x01\x02\x00\xff", 4));
  EXPECT_EQ(s.closeCode, 1000);

  const auto stats = farm.stats(miner.ip);
  // The refused handshake above is not counted as a session.
  EXPECT_EQ(stats.logSessions, 1u);
  EXPECT_EQ(stats.lastLogApiKey, kAgentKey);
  EXPECT_EQ(stats.lastLogPath, "/api/v1/logs-ws/status");
  EXPECT_EQ(stats.logMessages, (std::vector<std::string>{"hello miner", std::string("\x01\x02\x00\xff", 4), "close"}));
}

// ---- firmware upload ----------------------------------------------------------------------

std::string multipartBody(std::string_view boundary, std::string_view file, std::string_view keepSettings) {
  // The file content is passed as an argument, so braces or NUL bytes in it are copied as they are
  // and not read as format fields. The boundary is used three times through {0}: before each part
  // and in the closing delimiter.
  return fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"firmware.tar.gz\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n{1}\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"keep_settings\"\r\n\r\n{2}\r\n--{0}--\r\n",
      boundary, file, keepSettings);
}

TEST_F(MinerFarmTest, FirmwareUploadIsRecorded) {
  const auto miner = addMiner({.apiKeys = {{std::string(kAgentKey), "ours"}}});
  const std::string firmware = testBlob(300'000);
  const std::string boundary = "talvane-7MA4YWxkTrZu0gW";
  // The last row shows that an upload without credentials is still read to its end and recorded in
  // full; only the status differs.
  const struct {
    const char* name;
    bool chunked;
    bool expectContinue;
    std::vector<std::pair<std::string, std::string>> auth;
    std::string keep;
    int status;
  } cases[] = {
      {"sized, key", false, false, {{"X-API-KEY", std::string(kAgentKey)}}, "true", 200},
      {"chunked, 100-continue, key", true, true, {{"X-API-KEY", std::string(kAgentKey)}}, "false", 200},
      {"no credentials", false, false, {}, "false", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r{.method = http::verb::post, .target = "/api/v1/firmware/update", .headers = c.auth,
              .body = multipartBody(boundary, firmware, c.keep),
              .contentType = "multipart/form-data; boundary=" + boundary, .chunked = c.chunked};
    // Added to the copy of the headers in r, so the table row stays unchanged.
    if (c.expectContinue) r.headers.emplace_back("Expect", "100-continue");
    // r is passed as a copy because its body is needed again for the size check below.
    const auto res = call(miner, r);
    ASSERT_FALSE(res.error) << res.error.message();
    EXPECT_EQ(res.status, c.status) << res.body;

    const auto uploads = farm.stats(miner.ip).uploads;
    ASSERT_FALSE(uploads.empty());
    // Uploads pile up on the same miner over the cases, so the newest entry is the one that
    // belongs to this case.
    const auto& u = uploads.back();
    EXPECT_EQ(u.status, c.status);
    EXPECT_EQ(u.chunked, c.chunked);
    EXPECT_EQ(u.contentLength.has_value(), !c.chunked);
    EXPECT_EQ(u.expectContinue, c.expectContinue);
    EXPECT_TRUE(u.complete);
    EXPECT_EQ(u.partNames, (std::vector<std::string>{"file", "keep_settings"}));
    EXPECT_EQ(u.fileName, "firmware.tar.gz");
    EXPECT_EQ(u.fileContentType, "application/octet-stream");
    EXPECT_EQ(u.fileSize, firmware.size());
    EXPECT_EQ(u.fileSha256, sha256Hex(firmware));
    EXPECT_EQ(u.keepSettings, c.keep);
    // Holds for the chunked case as well, so the count is of the body itself, without the chunk
    // framing.
    EXPECT_EQ(u.bodyBytes, r.body.size());
  }
  // A bearer token from the unlock call is accepted as well.
  const auto token = unlockToken(miner, "rovan");
  const auto res = call(miner, {.method = http::verb::post, .target = "/api/v1/firmware/update", .headers = {bearer(token)},
                                .body = multipartBody(boundary, "x", "true"),
                                .contentType = "multipart/form-data; boundary=" + boundary});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(farm.stats(miner.ip).uploads.back().authorization, "Bearer " + token);
}

// The firmware reads the form in one pass: the file first, then keep_settings saying true or
// false; anything else is refused, as is a key on a miner that takes none for updates.
TEST_F(MinerFarmTest, FirmwareUploadFormAndCredentialsAreChecked) {
  const std::string boundary = "talvane-Xq81";
  const std::string fileFirst = multipartBody(boundary, "abc", "true");
  // Written out by hand because multipartBody() always puts the file first. The content is the
  // same as in fileFirst, so the order alone must cause the 400.
  const std::string keepFirst = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"keep_settings\"\r\n\r\ntrue\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"firmware.tar.gz\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nabc\r\n--{0}--\r\n",
      boundary);
  const std::string noKeep = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"firmware.tar.gz\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nabc\r\n--{0}--\r\n",
      boundary);
  const struct {
    const char* name;
    std::string body;
    bool rejectsKey;
    int status;
  } cases[] = {
      {"file, then keep_settings", fileFirst, false, 200},
      {"keep_settings first", keepFirst, false, 400},
      {"keep_settings missing", noKeep, false, 400},
      {"keep_settings neither true nor false", multipartBody(boundary, "abc", "yes"), false, 400},
      {"key refused for updates", fileFirst, true, 401},
  };
  // A miner for each case, as the key policy is fixed when the miner is added; the last octets run
  // from 1 to 5.
  int host = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto miner = addMiner({.ip = fmt::format("127.72.2.{}", host++), .apiKeys = {{std::string(kAgentKey), "ours"}},
                                 .uploadRejectsKey = c.rejectsKey});
    const auto res = call(miner, {.method = http::verb::post, .target = "/api/v1/firmware/update",
                                  .headers = {{"X-API-KEY", std::string(kAgentKey)}}, .body = c.body,
                                  .contentType = "multipart/form-data; boundary=" + boundary});
    ASSERT_FALSE(res.error) << res.error.message();
    EXPECT_EQ(res.status, c.status) << res.body;
    // Refused forms are recorded too, with the status the client was given.
    EXPECT_EQ(farm.stats(miner.ip).uploads.back().status, c.status);
  }
}

// An upload reset part-way is recorded as such, unanswered; with the chunked-only policy an
// upload with a length goes through.
TEST_F(MinerFarmTest, FirmwareUploadResetPartWay) {
  const std::string boundary = "talvane-R3s7";
  // About six times the 100,000 bytes after which the miner resets, so the reset falls well inside
  // the body.
  const std::string body = multipartBody(boundary, testBlob(600'000), "false");
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked);
    const auto miner = addMiner({.ip = fmt::format("127.72.3.{}", chunked ? 1 : 2),
                                 .apiKeys = {{std::string(kAgentKey), "ours"}},
                                 .uploadResetAfterBytes = 100'000, .uploadResetChunkedOnly = true});
    const auto res = call(miner, {.method = http::verb::post, .target = "/api/v1/firmware/update",
                                  .headers = {{"X-API-KEY", std::string(kAgentKey)}}, .body = body,
                                  .contentType = "multipart/form-data; boundary=" + boundary, .chunked = chunked});
    const auto uploads = farm.stats(miner.ip).uploads;
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].reset, chunked);
    if (chunked) {
      // Only the presence of an error is checked: the reset may strike while the client is still
      // writing or when it starts to read.
      EXPECT_TRUE(res.error);
      EXPECT_EQ(uploads[0].status, 0);
      EXPECT_LT(uploads[0].bodyBytes, body.size());
    } else {
      EXPECT_EQ(res.status, 200) << res.error.message();
      EXPECT_EQ(uploads[0].fileSha256, sha256Hex(testBlob(600'000)));
    }
  }
}

TEST(MultipartReaderTest, SameResultForAnySplitOfTheBody) {
  const std::string boundary = "b0undary";
  const std::string file = testBlob(70'000) + "\r\n--b0undar";  // content that nearly contains the delimiter
  // Text before the first delimiter and after the last one belongs to no part, so the reader has
  // to skip both.
  const std::string body = "preamble\r\n" + multipartBody(boundary, file, "true") + "epilogue";
  // The delimiter with its line break is 12 bytes long. Pieces of 1 and 7 bytes therefore always
  // split it, 4096 splits it only by chance, and body.size() feeds everything at once.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size()}) {
    SCOPED_TRACE(piece);
    MultipartReader reader(boundary);
    for (std::size_t at = 0; at < body.size(); at += piece) reader.feed(std::string_view(body).substr(at, piece));
    ASSERT_TRUE(reader.error().empty()) << reader.error();
    EXPECT_TRUE(reader.complete());
    ASSERT_EQ(reader.parts().size(), 2u);
    EXPECT_EQ(reader.parts()[0].fileName, "firmware.tar.gz");
    EXPECT_EQ(reader.parts()[0].size, file.size());
    EXPECT_EQ(reader.parts()[0].sha256, sha256Hex(file));
    EXPECT_EQ(reader.parts()[1].name, "keep_settings");
    EXPECT_EQ(reader.parts()[1].value, "true");
  }
  const struct {
    std::string contentType;
    std::string boundary;
  } types[] = {{"multipart/form-data; boundary=abc", "abc"},
               {"Multipart/Form-Data; charset=utf-8; boundary=\"a b\"", "a b"},
               {"application/json", ""}};
  for (const auto& t : types) EXPECT_EQ(multipartBoundary(t.contentType), t.boundary) << t.contentType;

  MultipartReader truncated(boundary);
  // 60 bytes end inside the first part's Content-Disposition line: 12 for the opening delimiter
  // with its line break, 48 of the header.
  truncated.feed(multipartBody(boundary, "abc", "true").substr(0, 60));
  EXPECT_FALSE(truncated.complete());
}

// ---- ranges, control and load ------------------------------------------------------------

TEST(FarmPlanTest, AddressesKindsAndMacsAreDeterministic) {
  EXPECT_EQ(macForAddress("127.1.0.1"), "02:54:7F:01:00:01");
  EXPECT_EQ(nextUsableAddress("127.1.0.254"), "127.1.1.1");
  EXPECT_EQ(nextUsableAddress("127.1.0.9"), "127.1.0.10");
  EXPECT_EQ(nextUsableAddress("127.255.255.254"), "");

  // The numbers are weights, not counts: 2:1:1:0 over 40 miners gives 20, 10, 10 and 0.
  const auto kinds = planKinds({.supported = 2, .unsupported = 1, .managed = 1, .keyed = 0}, 40);
  std::map<MinerKind, int> counts;
  for (const auto k : kinds) ++counts[k];
  EXPECT_EQ(counts[MinerKind::Supported], 20);
  EXPECT_EQ(counts[MinerKind::Unsupported], 10);
  EXPECT_EQ(counts[MinerKind::Managed], 10);
  EXPECT_EQ(counts[MinerKind::Keyed], 0);
  // Interleaved: every window of 4 holds one of each minority kind.
  for (std::size_t i = 0; i + 4 <= kinds.size(); i += 4) {
    EXPECT_EQ(std::count(kinds.begin() + i, kinds.begin() + i + 4, MinerKind::Managed), 1) << i;
  }
}

TEST_F(MinerFarmTest, RangeMixSkipsEdgeAddressesAndInstallsKeys) {
  // The range crosses a block: .250 to .254 make five miners, and the other three continue at
  // 127.77.4.1. Equal weights over eight miners give two of each kind.
  const auto miners = farm.addRange({.first = "127.77.3.250", .count = 8,
                                     .mix = {.supported = 1, .unsupported = 1, .managed = 1, .keyed = 1},
                                     .agentKey = std::string(kAgentKey)});
  ASSERT_EQ(miners.size(), 8u);
  EXPECT_EQ(miners[4].ip, "127.77.3.254");
  EXPECT_EQ(miners[5].ip, "127.77.4.1");
  std::map<MinerKind, int> counts;
  for (const auto& m : miners) {
    ++counts[m.kind];
    EXPECT_EQ(m.mac, macForAddress(m.ip));
    Request withKey{.headers = {{"X-API-KEY", std::string(kAgentKey)}}};
    const auto res = call(m, withKey);
    // Only managed miners hold the agent's key. The others refuse it, including those that hold a
    // key of someone else.
    EXPECT_EQ(res.status, m.kind == MinerKind::Managed ? 200 : 401) << m.ip;
    const auto build = call(m).doc()["build_name"];
    EXPECT_EQ(build, m.kind == MinerKind::Unsupported ? "stock" : "zelmar") << m.ip;
  }
  for (const auto kind : {MinerKind::Supported, MinerKind::Unsupported, MinerKind::Managed, MinerKind::Keyed}) {
    EXPECT_EQ(counts[kind], 2) << kindName(kind);
  }
  // Rests on the fixed order of the mix: the miner at index 3 has to be one that was given a
  // foreign key. A change to the interleaving would break this line.
  EXPECT_EQ(farm.keys(miners[3].ip).at(0).key, "foreign-key");
  // The farm throws both for an address it already has and for one outside the loopback range.
  EXPECT_THROW(farm.add({.ip = miners[0].ip}), std::runtime_error);
  EXPECT_THROW(farm.add({.ip = "10.0.0.1"}), std::runtime_error);
}

TEST_F(MinerFarmTest, ControlDocumentSetsAndClearsFaults) {
  const auto miners = farm.addRange({.first = "127.77.5.1", .count = 4});
  FarmController controller(farm);
  std::string error;
  const auto doc = parseControl(R"({"miners": {
      "127.77.5.1-127.77.5.2": {"fault": "slow", "delay_ms": 250},
      "127.77.5.2": {"fault": "status", "status": 502, "path": "/api/v1/firmware"},
      "127.77.5.3": {"online": false}}})",
                                error);
  ASSERT_TRUE(doc) << error;
  controller.apply(*doc);
  EXPECT_EQ(farm.fault(miners[0].ip)->mode, Fault::Slow);
  EXPECT_EQ(farm.fault(miners[0].ip)->delay, 250ms);
  EXPECT_EQ(farm.fault(miners[1].ip)->mode, Fault::ErrorStatus);
  EXPECT_EQ(farm.fault(miners[1].ip)->status, 502);
  EXPECT_EQ(farm.fault(miners[1].ip)->pathPrefix, "/api/v1/firmware");
  EXPECT_FALSE(farm.online(miners[2].ip));
  EXPECT_EQ(call(miners[2]).error, asio::error::connection_refused);

  // A document is the whole wanted state, not a change to the last one: miners it does not name
  // lose their fault and come back online.
  controller.apply(*parseControl(R"({"miners": {"127.77.5.4": {"fault": "hang"}}})", error));
  EXPECT_EQ(farm.fault(miners[0].ip)->mode, Fault::None);
  EXPECT_EQ(farm.fault(miners[1].ip)->mode, Fault::None);
  EXPECT_TRUE(farm.online(miners[2].ip));
  EXPECT_EQ(farm.fault(miners[3].ip)->mode, Fault::Hang);

  // In turn: a root that is no object, a malformed address, an unknown fault, a range that runs
  // backwards, and a value of the wrong type.
  for (const char* bad : {"[]", R"({"miners": {"127.1.0.x": {}}})", R"({"miners": {"127.1.0.1": {"fault": "melt"}}})",
                          R"({"miners": {"127.1.0.9-127.1.0.1": {}}})", R"({"miners": {"127.1.0.1": {"online": "no"}}})"}) {
    EXPECT_FALSE(parseControl(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// Starts all requests before waiting for any, so they are in flight together, and returns the
// results in the order of the requests, not of their completion.
asio::awaitable<std::vector<Exchange>> sweep(std::vector<MinerHandle> miners, std::size_t requests) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::future<Exchange>> pending;
  pending.reserve(requests);
  for (std::size_t i = 0; i < requests; ++i) {
    // Deals the requests out in turn: with 100 miners and 400 requests each miner gets exactly
    // four.
    pending.push_back(asio::co_spawn(executor, exchange(miners[i % miners.size()], Request{}), asio::use_future));
  }
  std::vector<Exchange> out;
  // Futures complete on this same io_context; poll them with short timer waits.
  asio::steady_timer tick(executor);
  for (auto& f : pending) {
    while (f.wait_for(0s) != std::future_status::ready) {
      tick.expires_after(5ms);
      // Gives the thread back to the io_context. Blocking on the future here instead would stop
      // the very exchanges it waits for.
      co_await tick.async_wait(kTok);
    }
    out.push_back(f.get());
  }
  co_return out;
}

// A farm on a slow LAN: no answer comes sooner than the spread's low end, and the waits hold
// timers, not the farm's only io thread (eight answers of up to 2 s each, all within a client's
// 5 s limit).
TEST(MinerFarmLatencyTest, AnswersWaitWithinTheSpreadSideBySide) {
  MinerFarm slow{MinerFarm::Options{.port = 0, .threads = 1, .answerDelayMin = 1500ms, .answerDelayMax = 2000ms}};
  const auto miner = slow.add({.ip = "127.77.8.1"});
  // 300 ms is below the shortest possible delay of 1500 ms, so no answer can arrive in time.
  EXPECT_EQ(call(miner, {.timeout = 300ms}).error, beast::error::timeout);
  // Answered one after another, eight requests would need at least 8 x 1.5 = 12 s and the later
  // ones would run into their 5 s timeout. All succeed only if the delays overlap.
  const auto results = runBounded(sweep({miner}, 8), 60s);
  ASSERT_EQ(results.size(), 8u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.status, 200);
  }
}

TEST_F(MinerFarmTest, ConcurrentSweepIsAnsweredByEveryMiner) {
  const auto miners = farm.addRange({.first = "127.77.6.1", .count = 100});
  const auto results = runBounded(sweep(miners, 400), 60s);
  ASSERT_EQ(results.size(), 400u);
  std::set<std::string> macs;
  for (const auto& r : results) {
    ASSERT_FALSE(r.error) << r.error.message();
    ASSERT_EQ(r.status, 200);
    macs.insert(r.doc()["system"]["network_status"]["mac"].get<std::string>());
  }
  // Each miner reports its own MAC, so 100 different values prove that every miner answered and
  // none answered for another.
  EXPECT_EQ(macs.size(), miners.size());
  EXPECT_EQ(farm.stats(miners[7].ip).count("/api/v1/info"), 4u);
}

}  // namespace
}  // namespace talvane::fakes
