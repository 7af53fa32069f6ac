// Who may use the local API: pages of the agent's own origin only (and those ALLOWED_ORIGINS
// names), and, with a web password set, only callers signed in or showing the password.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/settings_record.h"
#include "miners/asic_service.h"
#include "net/http_client.h"
#include "unit/web/scratch_settings.h"
#include "web/api/api_handler.h"
#include "web/auth.h"
#include "web/middleware.h"
#include "web/router.h"

namespace talvane::web {
namespace {
using namespace std::chrono_literals;

TEST(OwnOrigin, OnlyTheOriginTheRequestReachedOrAnAllowedOne) {
  const std::vector<std::string> allowed = parseAllowedOrigins("https://farm.example, http://proxy.farm:8443");
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  } cases[] = {
      {"http://localhost:8082", "localhost:8082", true},
      {"HTTP://LocalHost:8082", "localhost:8082", true},
      {"http://192.168.1.20:8082", "192.168.1.20:8082", true},
      {"http://[::1]:8082", "[::1]:8082", true},
      {"http://farm-pc", "farm-pc:80", true},
      {"http://farm-pc:80", "farm-pc", true},
      // another port, another scheme or another name of the same computer is another origin
      {"http://127.0.0.1:9999", "localhost:8082", false},
      {"http://localhost:9999", "localhost:8082", false},
      {"http://127.0.0.1:8082", "localhost:8082", false},
      {"https://localhost:8082", "localhost:8082", false},
      {"http://localhost:8082", "", false},
      // not origins at all
      {"null", "localhost:8082", false},
      {"http://localhost:8082/", "localhost:8082", false},
      {"http://user@localhost:8082", "localhost:8082", false},
      {"ftp://localhost:8082", "localhost:8082", false},
      {"http://localhost:99999", "localhost:99999", false},
      // named by the operator
      {"https://farm.example", "10.0.0.5:8082", true},
      {"https://Farm.Example:443", "10.0.0.5:8082", true},
      {"http://farm.example", "10.0.0.5:8082", false},
      {"https://farm.example:8443", "10.0.0.5:8082", false},
      {"http://proxy.farm:8443", "10.0.0.5:8082", true},
  };
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin, c.host, allowed), c.allowed) << c.origin << " Host " << c.host;
}

TEST(OwnOrigin, AllowedOriginsList) {
  struct Case {
    const char* text;
    std::vector<std::string> origins;
  } cases[] = {
      {"", {}},
      {" , ", {}},
      {" HTTPS://Farm.Example:443 , http://farm.example:80,https://farm.example",
       {"https://farm.example", "http://farm.example"}},
      {"http://[FE80::1]:8443", {"http://[fe80::1]:8443"}},
      // a host without a scheme, a path, a port that is not one: not origins, left out
      {"farm.example, https://farm.example/app, http://farm.example:0, http://ok.example:8080",
       {"http://ok.example:8080"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAllowedOrigins(c.text), c.origins) << c.text;
  // The entries that the parser leaves out are returned as they were written, only trimmed, so
  // that they can be shown to the operator. The empty piece after the last comma is not reported.
  EXPECT_EQ(unreadableAllowedOrigins(" farm.example , https://ok.example, http://farm.example:0,"),
            (std::vector<std::string>{"farm.example", "http://farm.example:0"}));
}

// Passes one request through the router in memory, without a socket, and returns the finished
// answer. The path is also used as the target, and remote stands for the peer address, which the
// login throttle counts by.
Response serve(const Router& router, const std::string& method, const std::string& path, HeaderList headers,
               std::string body = {}, std::string remote = "192.168.1.50") {
  Request req;
  req.method = method;
  req.path = req.target = path;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.remoteAddress = std::move(remote);
  Response res;
  router.serve(req, res);
  return res;
}

// A page served by another program on the farm PC drives nothing; the agent's own page and an
// origin the operator named do.
TEST(OwnOrigin, ForeignPagesStartAndChangeNothing) {
  Router router;
  router.use(crossOriginGuard({.allowedOrigins = parseAllowedOrigins("https://farm.example")}));
  // Counts the runs of all three handlers. A 403 alone would not prove that nothing happened,
  // since a handler could have done its work before the answer was refused.
  int ran = 0;
  router.post("/api/v1/scan", [&](Request&, Response& res) {
    ++ran;
    res.json(202, nlohmann::json{{"status", "started"}});
  });
  router.post("/api/v1/settings", [&](Request&, Response& res) {
    ++ran;
    res.json(200, nlohmann::json{{"status", "success"}});
  });
  // Answers as a WebSocket upgrade would, with status 101 and the response marked as handled, but
  // takes over no connection.
  router.get("/api/v1/miners/ws", [&](Request&, Response& res) {
    ++ran;
    res.status = 101;
    res.handled = true;
  });
  struct Case {
    const char* method;
    const char* path;
    const char* origin;
    bool upgrade;
    int status;
  } cases[] = {
      {"POST", "/api/v1/scan", "http://127.0.0.1:9999", false, 403},
      {"POST", "/api/v1/settings", "http://127.0.0.1:9999", false, 403},
      {"GET", "/api/v1/miners/ws", "http://127.0.0.1:9999", true, 403},
      {"POST", "/api/v1/settings", "http://localhost:9999", false, 403},
      {"POST", "/api/v1/scan", "http://localhost:8082", false, 202},
      {"POST", "/api/v1/settings", "http://localhost:8082", false, 200},
      {"GET", "/api/v1/miners/ws", "http://localhost:8082", true, 101},
      {"POST", "/api/v1/settings", "https://farm.example", false, 200},
      {"GET", "/api/v1/miners/ws", "https://farm.example", true, 101},
  };
  for (const auto& c : cases) {
    // Host is the same for each row, so the Origin header alone decides between refusal and
    // success.
    HeaderList headers{{"Host", "localhost:8082"}, {"Origin", c.origin}};
    if (c.upgrade) headers.emplace_back("Upgrade", "websocket");
    const int before = ran;
    Response res = serve(router, c.method, c.path, headers);
    const std::string label = std::string(c.method) + " " + c.path + " from " + c.origin;
    EXPECT_EQ(res.status, c.status) << label;
    // The router and the counter are shared by the rows, hence the difference: a refusal must
    // leave ran as it was, an accepted request must raise it by exactly one.
    EXPECT_EQ(ran - before, c.status == 403 ? 0 : 1) << label;
    if (c.status == 403) {
      auto body = nlohmann::json::parse(res.bodyView());
      EXPECT_EQ(body["error_code"], "validation_error") << label;
      EXPECT_EQ(body["message"], std::string("cross-origin request from ") + c.origin + " refused") << label;
      // Without this header a browser does not let the foreign page read the answer. In the
      // accepted case below the header repeats the origin as it was sent, not a wildcard.
      EXPECT_FALSE(res.header("Access-Control-Allow-Origin")) << label;
    } else {
      EXPECT_EQ(res.header("Access-Control-Allow-Origin").value_or(""), c.origin) << label;
    }
  }
}

// The comparison is exact: a trailing space or line break is not trimmed, letter case counts, a
// matching beginning is not enough, and characters outside ASCII work as well.
TEST(SignIn, PasswordComparison) {
  struct Case {
    const char* given;
    const char* password;
    bool matches;
  } cases[] = {
      {"s3cret", "s3cret", true},       {"s3cret ", "s3cret", false}, {"s3cre", "s3cret", false},
      {"S3CRET", "s3cret", false},      {"", "s3cret", false},        {"s3cret\n", "s3cret", false},
      {"pässwörd", "pässwörd", true},
  };
  for (const auto& c : cases) EXPECT_EQ(passwordMatches(c.given, c.password), c.matches) << c.given;
}

// The prefix is matched by whole path segments: /api/v1 and what lies below it need a signed-in
// caller, /api/v1x does not. The exceptions for health, login and logout hold for the exact path,
// so /api/v1/health/x is guarded again. Login has to stay open, or nobody could ever sign in. A
// route that does not exist is guarded too, so a new route below the prefix is covered without
// being listed.
TEST(SignIn, PathsThatNeedASignedInCaller) {
  struct Case {
    const char* path;
    bool needs;
  } cases[] = {
      {"/api/v1/miners", true},        {"/api/v1/miners/ws", true},       {"/api/v1/settings", true},
      {"/api/v1/no-such-route", true}, {"/api/v1", true},                 {"/metrics", true},
      {"/api/v1/health", false},       {"/api/v1/login", false},          {"/api/v1/logout", false},
      {"/api/v1/health/x", true},      {"/", false},                      {"/assets/index-abc.js", false},
      {"/swagger/index.html", false},  {"/settings", false},              {"/api/v1x", false},
      {"/metricsx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(requiresSignIn(c.path), c.needs) << c.path;
}

// A cookie that is there but empty gives an empty value, a missing one gives no value. The name
// must match as a whole, so my_talvane_session is not taken for the session cookie although it
// ends the same way. The Bearer scheme is read in any letter case and must be followed by a space;
// further spaces around the token are dropped.
TEST(SignIn, CredentialsInHeaders) {
  EXPECT_EQ(cookieValue("a=1; talvane_session=abc ; b=2", kSessionCookie), "abc");
  EXPECT_EQ(cookieValue("talvane_session=", kSessionCookie), "");
  EXPECT_FALSE(cookieValue("my_talvane_session=abc; a=b", kSessionCookie));
  EXPECT_FALSE(cookieValue("", kSessionCookie));
  EXPECT_EQ(bearerToken("Bearer s3cret"), "s3cret");
  EXPECT_EQ(bearerToken("bearer  s3cret "), "s3cret");
  EXPECT_FALSE(bearerToken("Basic czNjcmV0"));
  EXPECT_FALSE(bearerToken("Bearers3cret"));
}

TEST(LoginThrottle, EachFailureDoublesTheWaitUpToTheCapAndASuccessClearsIt) {
  auto clock = std::make_shared<ManualClock>();
  LoginThrottle throttle(clock, {.firstDelay = 1s, .maxDelay = 8s, .forgetAfter = 10min, .maxAddresses = 16});
  const std::string a = "192.168.1.50", b = "192.168.1.51";
  EXPECT_EQ(throttle.waitFor(a), 0s);
  // The fifth failure would double 8 s to 16 s, but maxDelay holds it at 8 s.
  const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s, 8s};
  for (auto wait : expected) {
    throttle.failed(a);
    EXPECT_EQ(throttle.waitFor(a), wait);
    EXPECT_EQ(throttle.waitFor(b), 0s) << "another address is not slowed";
    // Advancing by exactly the wait is enough to end it. The count of failures is kept, however,
    // which is why the next failure in the loop waits twice as long instead of starting at one
    // second.
    clock->advance(wait);
    EXPECT_EQ(throttle.waitFor(a), 0s);
  }
  throttle.succeeded(a);
  throttle.failed(a);
  EXPECT_EQ(throttle.waitFor(a), 1s);
  // an address that has not failed for a long time starts afresh
  throttle.failed(a);
  // Eleven minutes are more than the ten of forgetAfter. The address had failed twice by now and
  // waited 2 s; if that were still remembered, its next failure would give 4 s instead of the 1 s
  // expected below.
  clock->advance(11min);
  throttle.failed(b);
  throttle.failed(a);
  EXPECT_EQ(throttle.waitFor(a), 1s);
}

TEST(LoginThrottle, TheTableStaysBounded) {
  auto clock = std::make_shared<ManualClock>();
  LoginThrottle throttle(clock, {.firstDelay = 1s, .maxDelay = 60s, .forgetAfter = 1h, .maxAddresses = 4});
  for (int i = 0; i < 10; ++i) {
    throttle.failed("10.0.0." + std::to_string(i));
    clock->advance(1ms);
  }
  EXPECT_EQ(throttle.trackedAddresses(), 4u);
  EXPECT_GT(throttle.waitFor("10.0.0.9"), 0s);
  EXPECT_EQ(throttle.waitFor("10.0.0.0"), 0s) << "the oldest failure is forgotten first";
}

TEST(SessionStore, SessionsEndWhenIdleClosedOrThePasswordChanges) {
  auto clock = std::make_shared<ManualClock>();
  SessionStore sessions(clock, {.idle = 30min, .maxSessions = 2});
  const Digest password = sha256("s3cret");
  const std::string token = sessions.open(password);
  ASSERT_EQ(token.size(), 64u);
  // This opens a second session, which fills the store of two, and the first one must still be
  // valid afterwards.
  EXPECT_NE(sessions.open(password), token) << "every session has a token of its own";

  EXPECT_TRUE(sessions.touch(token, password));
  clock->advance(29min);
  EXPECT_TRUE(sessions.touch(token, password)) << "a use restarts the idle time";
  clock->advance(29min);
  EXPECT_TRUE(sessions.touch(token, password));
  // The limit itself is already too late: a use after 29 minutes is accepted, one after exactly 30
  // is not.
  clock->advance(30min);
  EXPECT_FALSE(sessions.touch(token, password)) << "idle for the whole idle time";

  const std::string other = sessions.open(password);
  // A session belongs to the password digest it was opened with. A use with another digest does
  // not just fail but removes the session, so returning to the old password does not bring it
  // back.
  EXPECT_FALSE(sessions.touch(other, sha256("changed"))) << "opened under another password";
  EXPECT_FALSE(sessions.touch(other, password)) << "and ended by that";

  const std::string third = sessions.open(password);
  sessions.close(third);
  EXPECT_FALSE(sessions.touch(third, password));

  // The last of these has the 64 characters of a real token but is not hex, so the right length
  // alone must not be enough. Malformed tokens have to be refused as unknown ones are, without an
  // error.
  for (const char* forged : {"", "abc", "not-hex-not-hex-not-hex-not-hex-not-hex-not-hex-not-hex-not-hex-"})
    EXPECT_FALSE(sessions.touch(forged, password)) << forged;
}

TEST(SessionStore, TheLeastRecentlyUsedSessionMakesRoom) {
  auto clock = std::make_shared<ManualClock>();
  SessionStore sessions(clock, {.idle = 30min, .maxSessions = 2});
  const Digest password = sha256("s3cret");
  const std::string first = sessions.open(password);
  clock->advance(1s);
  const std::string second = sessions.open(password);
  clock->advance(1s);
  // This use makes second the session that has been idle longest. Without it the third session
  // would push out first, which is the older of the two by opening time.
  EXPECT_TRUE(sessions.touch(first, password));
  const std::string third = sessions.open(password);
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions.touch(first, password));
  EXPECT_FALSE(sessions.touch(second, password));
  EXPECT_TRUE(sessions.touch(third, password));
}

// Puts both guards, the sign-in routes and a few plain routes on one router, and lets the tests
// send requests to it. The password is handed to WebAccess as a callback, so a test sets or
// changes it by assigning the member, even between two requests, and an empty one means that no
// sign-in is needed. Time moves only when a test advances the clock, so idle times and login
// delays are checked without sleeping.
class WebAccessTest : public ::testing::Test {
 protected:
  WebAccessTest()
      : access({.password = [this] { return password; },
                .clock = clock,
                .sessions = {.idle = 30min, .maxSessions = 16},
                .throttle = {.firstDelay = 1s, .maxDelay = 60s}}) {
    router.use(crossOriginGuard());
    router.use(access.guard());
    access.mountRoutes(router);
    // One handler serves the plain routes and counts its runs in served, which lets a test tell an
    // answer of the guard from one of the route.
    const auto ok = [this](Request&, Response& res) {
      ++served;
      res.json(200, nlohmann::json{{"ok", true}});
    };
    router.get("/api/v1/miners", ok);
    router.get("/api/v1/health", ok);
    router.get("/metrics", ok);
    router.get("/", ok);
    router.get("/swagger/*any", ok);
    router.get("/api/v1/miners/ws", [this](Request&, Response& res) {
      ++served;
      res.status = 101;
      res.handled = true;
    });
  }

  Response call(const std::string& method, const std::string& path, HeaderList headers = {}, std::string body = {},
                std::string remote = "192.168.1.50") {
    headers.emplace_back("Host", "127.0.0.1:8082");
    return serve(router, method, path, std::move(headers), std::move(body), std::move(remote));
  }

  // The token of the session cookie a login answer set.
  static std::string sessionToken(const Response& res) {
    // Only the part before the first semicolon is a name and value as in a Cookie header; the
    // attributes follow it. An answer without Set-Cookie gives an empty token, which a check of
    // its length catches.
    const std::string cookie(res.header("Set-Cookie").value_or(""));
    const std::string pair = cookie.substr(0, cookie.find(';'));  // the view below points into it
    auto token = cookieValue(pair, kSessionCookie);
    return token ? std::string(*token) : std::string();
  }

  // The clock has to be declared before access: members are initialised in the order of their
  // declaration, and access receives the clock in its initialiser.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::string password;
  WebAccess access;
  Router router;
  int served = 0;
};

TEST_F(WebAccessTest, WithoutAPasswordEveryRouteStaysOpen) {
  for (const char* path : {"/api/v1/miners", "/metrics", "/api/v1/health", "/"})
    EXPECT_EQ(call("GET", path).status, 200) << path;
  EXPECT_EQ(call("GET", "/api/v1/miners/ws", {{"Upgrade", "websocket"}}).status, 101);
  auto status = nlohmann::json::parse(call("GET", "/api/v1/login").bodyView());
  EXPECT_EQ(status, (nlohmann::json{{"sign_in_required", false}, {"signed_in", false}}));
  // With no password set there is nothing to sign in to, so a login is a bad request (400) and not
  // a wrong password (401), and no cookie is handed out.
  Response login = call("POST", "/api/v1/login", {}, R"({"password":"anything"})");
  EXPECT_EQ(login.status, 400);
  EXPECT_FALSE(login.header("Set-Cookie"));
}

// The cookie in the table has the length of a real token but was never issued, and it is refused
// just like a missing one. Authorization counts only with the Bearer scheme. The start page and
// the health route answer without credentials even now.
TEST_F(WebAccessTest, WithAPasswordOnlyCallersWithCredentialsGetThrough) {
  password = "s3cret";
  struct Case {
    const char* method;
    const char* path;
    HeaderList headers;
    int status;
  } cases[] = {
      {"GET", "/api/v1/miners", {}, 401},
      {"GET", "/metrics", {}, 401},
      {"GET", "/api/v1/miners/ws", {{"Upgrade", "websocket"}}, 401},
      {"GET", "/api/v1/miners", {{"Cookie", "talvane_session=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}, 401},
      {"GET", "/api/v1/miners", {{"Authorization", "Basic czNjcmV0"}}, 401},
      {"GET", "/api/v1/miners", {{"Authorization", "Bearer s3cret"}}, 200},
      {"GET", "/metrics", {{"Authorization", "Bearer s3cret"}}, 200},
      {"GET", "/api/v1/miners/ws", {{"Upgrade", "websocket"}, {"Authorization", "Bearer s3cret"}}, 101},
      {"GET", "/api/v1/health", {}, 200},
      {"GET", "/", {}, 200},
      {"GET", "/swagger/index.html", {}, 200},
  };
  for (const auto& c : cases) {
    const int before = served;
    Response res = call(c.method, c.path, c.headers);
    const std::string label = std::string(c.method) + " " + c.path + " " + ::testing::PrintToString(c.headers);
    EXPECT_EQ(res.status, c.status) << label;
    // The guard must refuse before the route is reached, so a 401 goes with an unchanged counter.
    EXPECT_EQ(served - before, c.status == 401 ? 0 : 1) << label;
    if (c.status == 401) {
      auto body = nlohmann::json::parse(res.bodyView());
      EXPECT_EQ(body["code"], 14) << label;
      EXPECT_EQ(body["error_code"], "unauthorized") << label;
      // HTTP asks for this header with a 401, to tell the client how it can authenticate.
      EXPECT_TRUE(res.header("WWW-Authenticate")) << label;
    }
  }
}

TEST_F(WebAccessTest, LoginIssuesAStrictHttpOnlyCookieThatWorksUntilLogout) {
  password = "s3cret";
  Response login = call("POST", "/api/v1/login", {}, R"({"password":"s3cret"})");
  ASSERT_EQ(login.status, 200) << login.bodyView();
  const std::string setCookie(login.header("Set-Cookie").value_or(""));
  EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("; SameSite=Strict"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("; Path=/"), std::string::npos) << setCookie;
  // The password that was sent must not come back in the answer.
  EXPECT_EQ(login.bodyView().find("s3cret"), std::string_view::npos);
  const std::string token = sessionToken(login);
  ASSERT_EQ(token.size(), 64u) << setCookie;
  // A foreign cookie stands in front, as a browser sends all cookies of the site in one header and
  // the session has to be found among them.
  const HeaderList cookie{{"Cookie", "theme=dark; talvane_session=" + token}};

  EXPECT_EQ(call("GET", "/api/v1/miners", cookie).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/miners/ws", {{"Upgrade", "websocket"}, cookie[0]}).status, 101);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/v1/login", cookie).bodyView()),
            (nlohmann::json{{"sign_in_required", true}, {"signed_in", true}}));

  // used within the idle time it lives on; idle for longer it ends
  clock->advance(20min);
  // Each request counts as a use. After two steps of 20 minutes the session is 40 minutes old,
  // more than the idle time of 30, and still works because the request in between restarted the
  // time. The 30 minutes without a request that follow then end it.
  EXPECT_EQ(call("GET", "/api/v1/miners", cookie).status, 200);
  clock->advance(20min);
  EXPECT_EQ(call("GET", "/api/v1/miners", cookie).status, 200);
  clock->advance(30min);
  EXPECT_EQ(call("GET", "/api/v1/miners", cookie).status, 401);

  // logout ends the session and clears the cookie
  const std::string again = sessionToken(call("POST", "/api/v1/login", {}, R"({"password":"s3cret"})"));
  const HeaderList cookie2{{"Cookie", "talvane_session=" + again}};
  EXPECT_EQ(call("GET", "/api/v1/miners", cookie2).status, 200);
  Response logout = call("POST", "/api/v1/logout", cookie2);
  EXPECT_EQ(logout.status, 200);
  // Max-Age=0 makes the browser drop its cookie. That alone would leave a copy of the token
  // usable, so the request below sends the old cookie again and expects the session to be gone on
  // the server too.
  EXPECT_NE(std::string(logout.header("Set-Cookie").value_or("")).find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/v1/miners", cookie2).status, 401);

  // a new password ends every session opened under the old one
  const std::string third = sessionToken(call("POST", "/api/v1/login", {}, R"({"password":"s3cret"})"));
  // No call tells WebAccess about the change: it compares the session with the password in force
  // at the time of the request.
  password = "changed";
  EXPECT_EQ(call("GET", "/api/v1/miners", {{"Cookie", "talvane_session=" + third}}).status, 401);
}

TEST_F(WebAccessTest, WrongPasswordsAreSlowedPerAddress) {
  password = "s3cret";
  const std::string attacker = "192.168.1.66", operatorPc = "192.168.1.50";
  // The order of the steps matters. They share one throttle and the clock stands still, so the one
  // second after the first wrong login is still running in the second and third step. During that
  // time even the right password gets 429, since the answer must not reveal whether a guess was
  // right.
  struct Step {
    const char* what;
    const char* path;
    const char* password;  // sent as the login body or the bearer token
    std::string remote;
    int status;
  } steps[] = {
      {"first wrong login", "/api/v1/login", "guess1", attacker, 401},
      {"at once again, even right", "/api/v1/login", "s3cret", attacker, 429},
      {"a bearer guess at once", "/api/v1/miners", "guess2", attacker, 429},
      {"another address is not slowed", "/api/v1/login", "s3cret", operatorPc, 200},
  };
  for (const auto& s : steps) {
    const bool isLogin = std::string(s.path) == "/api/v1/login";
    // Logins and bearer tokens are counted together, so switching from one to the other does not
    // get round the wait.
    Response res = isLogin ? call("POST", s.path, {}, nlohmann::json{{"password", s.password}}.dump(), s.remote)
                           : call("GET", s.path, {{"Authorization", std::string("Bearer ") + s.password}}, {}, s.remote);
    EXPECT_EQ(res.status, s.status) << s.what;
    if (s.status == 429) {
      EXPECT_EQ(res.header("Retry-After").value_or(""), "1") << s.what;
      EXPECT_EQ(nlohmann::json::parse(res.bodyView())["error_code"], "too_many_attempts") << s.what;
    }
  }
  // once the wait is over the next guess is checked, and failing again doubles the wait
  clock->advance(1s);
  // This is only the second failure of the address: the tries answered with 429 were not counted,
  // otherwise the wait after this one would be longer than the 2 s that the next lines rely on.
  EXPECT_EQ(call("GET", "/api/v1/miners", {{"Authorization", "Bearer guess3"}}, {}, attacker).status, 401);
  clock->advance(1s);
  Response slowed = call("POST", "/api/v1/login", {}, R"({"password":"s3cret"})", attacker);
  EXPECT_EQ(slowed.status, 429);
  // One of the two seconds has passed, and Retry-After gives the one that is left rather than the
  // whole delay.
  EXPECT_EQ(slowed.header("Retry-After").value_or(""), "1");
  clock->advance(1s);
  EXPECT_EQ(call("POST", "/api/v1/login", {}, R"({"password":"s3cret"})", attacker).status, 200);
  // a success clears the address: its next failure waits the first delay again
  EXPECT_EQ(call("POST", "/api/v1/login", {}, R"({"password":"guess4"})", attacker).status, 401);
  // The second that began with guess4 is still running, so an empty password is not even checked.
  // A body that is not JSON gets 400 during the same wait, which means that the body is read
  // before the throttle is asked.
  EXPECT_EQ(call("POST", "/api/v1/login", {}, R"({"password":""})", attacker).status, 429);
  EXPECT_EQ(call("POST", "/api/v1/login", {}, "not json", attacker).status, 400);
}

TEST_F(WebAccessTest, SignInRequestsFromAnotherOriginAreRefused) {
  password = "s3cret";
  // The password is right, so the refusal comes from the origin alone, and a foreign page must not
  // obtain a session cookie this way.
  Response res = call("POST", "/api/v1/login", {{"Origin", "http://127.0.0.1:9999"}}, R"({"password":"s3cret"})");
  EXPECT_EQ(res.status, 403);
  EXPECT_FALSE(res.header("Set-Cookie"));
}

TEST(WebPasswordSetting, StoredOnlyWhenSetSoThatOtherFilesKeepTheirKeys) {
  Settings s;
  s.BuildName = "zelmar";
  auto plain = settingsToJson(s);
  EXPECT_FALSE(plain.contains("web_password"));
  // Twelve keys without a password: web_password is left out altogether, not written as an empty
  // string. Once set, it comes after the others, which is what back() checks below.
  EXPECT_EQ(plain.size(), 12u);
  s.WebPassword = "s3cret";
  auto withPassword = settingsToJson(s);
  EXPECT_EQ(withPassword.back(), "s3cret");
  // The record goes through text and back, and the comparison of the whole record shows that
  // neither the password nor another field is lost on the way.
  auto back = settingsFromJson(nlohmann::json::parse(withPassword.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace talvane::web

namespace talvane::web {
namespace {

// The password set through the settings applies to the very next request, is saved sealed with
// the other settings, and no answer ever shows it.
TEST(WebPasswordSetting, SetThroughTheSettingsItGuardsTheNextRequestAndIsNeverShown) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's folder; what an earlier
  // run with the same id left behind is removed first.
  const fs::path dir = fs::temp_directory_path() / ("web-password-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // The inner block makes sure that the settings and all objects that refer to them are
    // destroyed before the folder is removed. Settings come first in it because they have to
    // outlive the service, the handler and the password callback.
    auto settings = testing::scratchSettings(dir, "127.76.0.1/32");
    ASSERT_TRUE(settings->InitializeConfig());
    net::HttpClient http;
    miners::ASICService asic(miners::ASICServiceOptions{.http = &http, .settings = settings.get()});
    api::APIHandler handler(asic, nullptr, *settings, api::APIHandlerOptions{.http = &http});
    // The callback asks the settings each time, which is why a password saved through the API
    // takes effect without a restart or a notice to WebAccess.
    WebAccess access({.password = [&] { return settings->GetWebPassword(); }, .clock = std::make_shared<ManualClock>()});
    Router router;
    router.use(crossOriginGuard());
    router.use(access.guard());
    access.mountRoutes(router);
    handler.SetupRoutes(router);
    const auto call = [&](const std::string& method, const std::string& path, HeaderList headers = {},
                          std::string body = {}) {
      headers.emplace_back("Host", "127.0.0.1:8082");
      return serve(router, method, path, std::move(headers), std::move(body));
    };
    const std::string secret = "w3b-s3cret";
    const HeaderList bearer{{"Authorization", "Bearer " + secret}};

    // The same request is open here and refused after the password is stored, so the 401 further
    // down is due to the new password.
    EXPECT_EQ(call("GET", "/api/v1/miners").status, 200);
    Response set = call("POST", "/api/v1/settings", {}, nlohmann::json{{"web_password", secret}}.dump());
    ASSERT_EQ(set.status, 200) << set.bodyView();
    EXPECT_EQ(set.bodyView().find(secret), std::string_view::npos) << set.bodyView();
    // The answer tells only whether a password is set, as a flag, so a client can show the state
    // without receiving the value.
    EXPECT_EQ(nlohmann::json::parse(set.bodyView())["web_password_set"], true);

    EXPECT_EQ(call("GET", "/api/v1/miners").status, 401);
    Response read = call("GET", "/api/v1/settings", bearer);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.bodyView().find(secret), std::string_view::npos) << read.bodyView();
    EXPECT_EQ(nlohmann::json::parse(read.bodyView())["web_password_set"], true);

    // saved with the record, in the sealed file only
    auto stored = settings->LoadSettings();
    // Two levels have to be checked before the field is read: the result of the load and the
    // record inside it.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->WebPassword, secret);
    std::ifstream file(dir / "config.cfg", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos);

    // The old password stays in force until this request has been served, so the request itself
    // needs the bearer token. An empty string removes the password, and the route below opens
    // again without credentials.
    Response off = call("POST", "/api/v1/settings", bearer, R"({"web_password":""})");
    ASSERT_EQ(off.status, 200) << off.bodyView();
    EXPECT_EQ(nlohmann::json::parse(off.bodyView())["web_password_set"], false);
    EXPECT_EQ(call("GET", "/api/v1/miners").status, 200);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvane::web
