// The browser guard: which Host names reach the agent at all, and what a refused browser
// request gets back.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "platform/system.h"
#include "web/middleware.h"
#include "web/router.h"

namespace talvane::web {
namespace {

// Tests the host check on its own, then the two helpers that prepare name lists, and last the
// whole guard as installed in a router. kFarm serves only the first table; the router test builds
// its own options. There each row becomes one request sent through router.serve, and handlers do
// nothing but count themselves in served and fill in a reply. Status and counter together tell a
// refusal from an early answer and from a request that reached its handler.
const BrowserGuardOptions kFarm{.ownNames = {"farm-pc", "farm-pc.local"}, .allowedHosts = {"miners.farm.example"}};

// Letter case, a numeric port and a trailing dot make no difference, so localhost.:8082 passes as
// localhost. The whole name must match, though: farm-pc.evil.example begins with an own name and
// is still refused. IP addresses pass without being listed in kFarm, but an IPv6 address needs its
// brackets, so [::1]:8082 passes and a bare ::1 does not.
TEST(BrowserGuard, HostNamesThatReachTheAgent) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8082", true},
      {"192.168.1.20:8082", true},
      {"10.0.0.5", true},
      {"[::1]:8082", true},
      {"[fe80::1]", true},
      {"localhost:8082", true},
      {"LocalHost", true},
      {"localhost.:8082", true},
      {"farm-pc:8082", true},
      {"FARM-PC.local:8100", true},
      {"miners.farm.example:8082", true},
      {"Miners.Farm.Example", true},
      // names that a page of another site can be served under
      {"evil.example:8082", false},
      {"localhost.evil.example:8082", false},
      {"127.0.0.1.evil.example:8082", false},
      {"7f000001.rebind.example", false},
      {"farm-pc.evil.example", false},
      {"miners.farm.example.evil", false},
      // not a host and port at all
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"127.0.0.1:80:80", false},
      {"::1", false},
      {"[::1", false},
      {"[not-an-address]:8082", false},
      {":8082", false},
      {"farm-pc:http", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, kFarm), c.allowed) << c.host;
}

TEST(BrowserGuard, AllowedHostsList) {
  // Entries are trimmed, lower-cased and stripped of port and trailing dot before they are
  // compared, so the last entry repeats the first and is dropped. The empty entry between the two
  // commas vanishes too, and the rest keep their order.
  EXPECT_EQ(parseAllowedHosts(" Farm-Alias , miners.farm.example:8082,,localhost., farm-alias"),
            (std::vector<std::string>{"farm-alias", "miners.farm.example", "localhost"}));
  EXPECT_TRUE(parseAllowedHosts("").empty());
  EXPECT_TRUE(parseAllowedHosts(" , ").empty());
}

TEST(BrowserGuard, OwnNamesOfTheComputer) {
  struct Case {
    // A dotted name yields itself, its first label and that label with .local, in this order.
    // Duplicates are found after lower-casing, so FARM-PC adds nothing to farm-pc.
    std::vector<std::string> reported;
    std::vector<std::string> names;
  } cases[] = {
      {{"farm-pc"}, {"farm-pc", "farm-pc.local"}},
      {{"Farm-PC.corp.example."}, {"farm-pc.corp.example", "farm-pc", "farm-pc.local"}},
      // Windows: DNS host name, an empty fully qualified name, NetBIOS name
      {{"farm-pc", "", "FARM-PC"}, {"farm-pc", "farm-pc.local"}},
      {{""}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ownNamesOf(c.reported), c.names) << ::testing::PrintToString(c.reported);

  // The real name differs from machine to machine, so only its presence in the list is checked, in
  // lower case as ownNames gives it.
  std::string host = text::toLower(platform::hostName());
  if (!host.empty()) {
    auto names = platform::ownNames();
    EXPECT_NE(std::find(names.begin(), names.end(), host), names.end()) << host;
  }
}

// A page whose name was re-pointed at the agent's address sends its own name as Host (and
// its Origin matches it), so only the Host check stands between it and the API.
TEST(BrowserGuard, RefusesOtherSitesNamesOnEveryRoute) {
  Router router;
  router.use(crossOriginGuard({.ownNames = {"farm-pc"}, .allowedHosts = {"farm-alias"}}));
  int served = 0;
  router.post("/api/v1/scan", [&](Request&, Response& res) {
    ++served;
    res.json(202, nlohmann::json{{"status", "started"}});
  });
  router.get("/", [&](Request&, Response& res) {
    ++served;
    res.file(200, "text/html", "<html></html>");
  });
  router.get("/api/v1/miners/ws", [&](Request&, Response& res) {
    ++served;
    res.status = 101;
    res.handled = true;
  });
  // Without the guard, /api/v1/unknown would get a 200 from here; its 403 row shows that paths
  // with no route are covered as well.
  router.noRoute([&](Request&, Response& res) {
    ++served;
    res.file(200, "text/html", "<html></html>");
  });

  struct Case {
    const char* method;
    const char* path;
    const char* host;    // nullptr: no Host header
    const char* origin;  // nullptr: no Origin header
    bool upgrade;
    int status;
    const char* message;  // start of the refusal's message
  } cases[] = {
      {"POST", "/api/v1/scan", "evil.example:8082", "http://evil.example:8082", false, 403,
       "host evil.example is not allowed"},
      {"POST", "/api/v1/scan", "evil.example:8082", nullptr, false, 403, "host evil.example is not allowed"},
      {"GET", "/", "evil.example:8082", nullptr, false, 403, "host evil.example is not allowed"},
      {"GET", "/api/v1/unknown", "evil.example", nullptr, false, 403, "host evil.example is not allowed"},
      {"GET", "/api/v1/miners/ws", "evil.example:8082", "http://evil.example:8082", true, 403,
       "host evil.example is not allowed"},
      {"OPTIONS", "/api/v1/scan", "evil.example:8082", "http://evil.example:8082", false, 403,
       "host evil.example is not allowed"},
      {"GET", "/api/v1/miners/ws", "127.0.0.1:8082", "https://evil.example", true, 403,
       "cross-origin request from https://evil.example refused"},
      // the agent's own names, addresses and the farm's alias
      {"POST", "/api/v1/scan", "127.0.0.1:8082", nullptr, false, 202, nullptr},
      {"POST", "/api/v1/scan", nullptr, nullptr, false, 202, nullptr},
      {"POST", "/api/v1/scan", "192.168.1.20:8082", "http://192.168.1.20:8082", false, 202, nullptr},
      {"POST", "/api/v1/scan", "[::1]:8082", "http://[::1]:8082", false, 202, nullptr},
      {"POST", "/api/v1/scan", "farm-pc:8082", "http://farm-pc:8082", false, 202, nullptr},
      {"POST", "/api/v1/scan", "FARM-ALIAS:8082", "http://farm-alias:8082", false, 202, nullptr},
      {"GET", "/", "localhost:8082", nullptr, false, 200, nullptr},
      {"GET", "/api/v1/miners/ws", "farm-pc:8082", "http://farm-pc:8082", true, 101, nullptr},
      {"OPTIONS", "/api/v1/scan", "localhost:8082", "https://evil.example", false, 204, nullptr},
  };
  for (const auto& c : cases) {
    HeaderList headers;
    // A nullptr leaves the header out altogether, which is not the same as sending it empty: the
    // POST without Host is served with 202.
    if (c.host) headers.emplace_back("Host", c.host);
    if (c.origin) headers.emplace_back("Origin", c.origin);
    if (c.upgrade) headers.emplace_back("Upgrade", "websocket");
    Request req;
    req.method = c.method;
    req.path = req.target = c.path;
    req.headers = headers;
    Response res;
    // The counter runs on through all rows, so each row compares it with its own starting value.
    int before = served;
    router.serve(req, res);
    std::string label = std::string(c.method) + " " + c.path + " Host " + (c.host ? c.host : "(none)");
    EXPECT_EQ(res.status, c.status) << label;
    bool handlerRan = served != before;
    // 204 is the preflight answer, given without running a handler, even for an origin that is
    // refused on the websocket route.
    EXPECT_EQ(handlerRan, c.status != 403 && c.status != 204) << label;
    if (c.message) {
      auto body = nlohmann::json::parse(res.bodyView());
      EXPECT_EQ(body["code"], 1) << label;
      EXPECT_EQ(body["error_code"], "validation_error") << label;
      EXPECT_TRUE(text::startsWith(body["message"].get<std::string>(), c.message)) << label << ": " << body["message"];
      // Without this header the browser keeps the refusal's body from the other site's script.
      EXPECT_FALSE(res.header("Access-Control-Allow-Origin")) << label;
    }
  }
}

}  // namespace
}  // namespace talvane::web
