// Who may use the built agent's API from outside: pages of its own origin only (and those
// ALLOWED_ORIGINS names), and, with WEB_PASSWORD set, only signed-in callers or those showing
// the password.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/http_get.h"

namespace talvane::testing {
namespace {
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The assertion leaves only this helper, so a caller carries on after a failure. Exit code 0 is
// required: ending by the signal itself does not count as a proper stop.
void stopAgent(AgentProcess& agent) {
  agent.signal(SIGINT);
  auto status = agent.waitForExit(40s);
  ASSERT_TRUE(status.has_value()) << agent.stderrText();
  EXPECT_EQ(*status, 0) << agent.stderrText();
}

// Reads the setting back over the API. Parsing without exceptions turns a reply that is not JSON
// into "?", which matches none of the expected names and so fails the comparison.
std::string farmHash(int port) {
  auto res = httpRequest("127.0.0.1", port, "GET", "/api/v1/settings");
  auto body = nlohmann::json::parse(res.body, nullptr, false);
  return body.is_object() ? body["settings"].value("farm_hash_id", "?") : "?";
}

// The farm hash serves as the witness: it must keep its starting value through the refused
// requests and then follow each accepted one.
TEST(AccessProcess, PagesOfAnotherOriginStartAndChangeNothing) {
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.33.0.1/32"},
                              {"FARM_HASH_ID", "farm-before"},
                              {"ALLOWED_ORIGINS", "https://farm.example"}}});
  auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  const std::string host = "localhost:" + std::to_string(*port);
  const std::string other = "http://127.0.0.1:9999";
  const std::string scanBody;
  const std::string settingsBody = R"({"farm_hash_id":"taken-over"})";

  // Origin must stay the second header of each case, because the loop reads it as headers[1] to
  // build the expected message. The push channel case carries a full WebSocket handshake, so the
  // origin is what is left to refuse.
  struct Case {
    std::string what;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
  } refused[] = {
      {"scan", "POST", "/api/v1/scan", {{"Host", host}, {"Origin", other}}, scanBody},
      {"settings", "POST", "/api/v1/settings", {{"Host", host}, {"Origin", other}, {"Content-Type", "application/json"}},
       settingsBody},
      {"settings from localhost on another port", "POST", "/api/v1/settings",
       {{"Host", host}, {"Origin", "http://localhost:9999"}, {"Content-Type", "application/json"}}, settingsBody},
      {"push channel", "GET", "/api/v1/miners/ws",
       {{"Host", host},
        {"Origin", other},
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       ""},
  };
  for (const auto& c : refused) {
    auto res = httpRequest("127.0.0.1", *port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(res.status, 403) << c.what << "\n" << res.body;
    auto body = nlohmann::json::parse(res.body, nullptr, false);
    // Must stop here on anything but an object, since value() throws on other JSON types.
    ASSERT_TRUE(body.is_object()) << c.what << "\n" << res.body;
    EXPECT_EQ(body.value("message", ""), "cross-origin request from " + c.headers[1].second + " refused") << c.what;
    // Without this header a browser does not let the foreign page read the reply either.
    EXPECT_TRUE(res.header("Access-Control-Allow-Origin").empty()) << c.what;
  }
  // Checked from two sides: the stored value is unchanged, and the refused value appears in no
  // line of the agent's output.
  EXPECT_EQ(farmHash(*port), "farm-before");
  EXPECT_EQ(agent.countLines("taken-over"), 0u);

  // the agent's own page, and a page the operator named
  auto own = httpRequest("127.0.0.1", *port, "POST", "/api/v1/settings",
                         {{"Host", host}, {"Origin", "http://" + host}, {"Content-Type", "application/json"}},
                         R"({"farm_hash_id":"farm-own"})");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.header("Access-Control-Allow-Origin"), "http://" + host);
  // The same route accepts the same kind of body here, which shows that the refusals above were
  // due to the origin.
  EXPECT_EQ(farmHash(*port), "farm-own");
  auto proxied = httpRequest("127.0.0.1", *port, "POST", "/api/v1/settings",
                             {{"Host", host}, {"Origin", "https://farm.example"}, {"Content-Type", "application/json"}},
                             R"({"farm_hash_id":"farm-proxied"})");
  EXPECT_EQ(proxied.status, 200) << proxied.body;
  // Each accepted write uses a new name, so a value left by the previous step cannot pass for this
  // one.
  EXPECT_EQ(farmHash(*port), "farm-proxied");
  auto scan = httpRequest("127.0.0.1", *port, "POST", "/api/v1/scan", {{"Host", host}, {"Origin", "http://" + host}});
  // Either status means the scan request was let through, which is all that matters here.
  EXPECT_TRUE(scan.status == 202 || scan.status == 200) << scan.status << "\n" << scan.body;

  stopAgent(agent);
}

// The order of steps matters: the good sign-in comes before the wrong one, because a wrong
// password makes later attempts from this address wait.
TEST(AccessProcess, WithAWebPasswordOnlySignedInCallersGetThrough) {
  const std::string password = "w3b-Pass-phrase";
  TempDir dir;
  AgentProcess agent(
      {.workDir = dir.path(), .env = {{"SCAN_NETWORKS", "127.33.0.1/32"}, {"WEB_PASSWORD", password}}});
  auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  // The password itself is the bearer token, so this works without signing in.
  const Headers bearer{{"Authorization", "Bearer " + password}};

  struct Case {
    std::string target;
    Headers headers;
    int status;  // 0: anything but 401
  } cases[] = {
      {"/api/v1/miners", {}, 401},
      {"/api/v1/settings", {}, 401},
      {"/metrics", {}, 401},
      {"/api/v1/miners/ws", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, 401},
      {"/api/v1/miners", bearer, 200},
      {"/metrics", bearer, 200},
      {"/api/v1/health", {}, 0},
      {"/", {}, 200},
      {"/swagger/index.html", {}, 200},
  };
  // Routes with data need credentials, while the start page, the API docs and the health route
  // open without them. The 401 replies here do not slow down the sign-in that follows.
  for (const auto& c : cases) {
    auto res = httpRequest("127.0.0.1", *port, "GET", c.target, c.headers);
    const std::string label = c.target + " " + (c.headers.empty() ? "without credentials" : c.headers[0].first);
    // Health may report any state of the agent; it just must not ask for credentials.
    if (c.status == 0) {
      EXPECT_NE(res.status, 401) << label;
    } else {
      EXPECT_EQ(res.status, c.status) << label << "\n" << res.body;
    }
  }

  // the settings say a password is set, never what it is
  auto settings = httpRequest("127.0.0.1", *port, "GET", "/api/v1/settings", bearer);
  ASSERT_EQ(settings.status, 200) << settings.body;
  // Searches the raw reply, so the password would be found under any field name.
  EXPECT_EQ(settings.body.find(password), std::string::npos) << settings.body;
  // The default is false, so a missing field fails as well.
  EXPECT_EQ(nlohmann::json::parse(settings.body).value("web_password_set", false), true) << settings.body;

  // sign-in sets a cookie that then works
  auto login = httpRequest("127.0.0.1", *port, "POST", "/api/v1/login", {{"Content-Type", "application/json"}},
                           nlohmann::json{{"password", password}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string setCookie = login.header("Set-Cookie");
  // HttpOnly keeps page scripts from reading the cookie, and SameSite=Strict keeps browsers from
  // sending it with requests that other sites start.
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos) << setCookie;
  // Cuts off the attributes: "sid=abc; HttpOnly" would give the cookie "sid=abc" and the token
  // "abc".
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  const std::string token = cookie.substr(cookie.find('=') + 1);
  // An empty token would be found in every text and make the log check at the end fail for the
  // wrong reason.
  ASSERT_FALSE(token.empty()) << setCookie;
  EXPECT_EQ(httpRequest("127.0.0.1", *port, "GET", "/api/v1/miners", {{"Cookie", cookie}}).status, 200);

  // a wrong password is refused, and the next attempt from the same address has to wait
  auto wrong = httpRequest("127.0.0.1", *port, "POST", "/api/v1/login", {{"Content-Type", "application/json"}},
                           R"({"password":"guess"})");
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  auto slowed = httpRequest("127.0.0.1", *port, "POST", "/api/v1/login", {{"Content-Type", "application/json"}},
                            nlohmann::json{{"password", password}}.dump());
  // This attempt has the right password and is still turned away, without a cookie, so waiting
  // cannot be skipped by guessing correctly.
  EXPECT_EQ(slowed.status, 429) << slowed.body;
  EXPECT_FALSE(slowed.header("Retry-After").empty());
  EXPECT_TRUE(slowed.header("Set-Cookie").empty());
  // a signed-in browser is not held up by someone else's guesses
  EXPECT_EQ(httpRequest("127.0.0.1", *port, "GET", "/api/v1/miners", {{"Cookie", cookie}}).status, 200);

  // sign-out ends the session
  EXPECT_EQ(httpRequest("127.0.0.1", *port, "POST", "/api/v1/logout", {{"Cookie", cookie}}).status, 200);
  // Sends the same cookie again, which shows that the agent itself ended the session and did not
  // just ask the browser to forget it.
  EXPECT_EQ(httpRequest("127.0.0.1", *port, "GET", "/api/v1/miners", {{"Cookie", cookie}}).status, 401);

  // Stopping first means that lines written during shutdown are searched too.
  stopAgent(agent);
  // neither the password nor a session token reaches a log line
  for (const std::string& secret : {password, token}) {
    // Compares positions, so a failure does not print the secret.
    EXPECT_EQ(agent.stderrText().find(secret), std::string::npos) << "stderr";
    EXPECT_EQ(agent.stdoutText().find(secret), std::string::npos) << "stdout";
  }
}

}  // namespace
}  // namespace talvane::testing
