/*
 * Checks the router, its middleware and the embedded frontend in memory: each test registers
 * routes on a Router, passes a hand-built Request to serve, and inspects the Response that comes
 * back, with no socket involved. Most tests are tables of cases run through one loop, so a new
 * rule is usually one more row. The frontend tests share a fixture that mounts a small asset tree,
 * and the last test looks at the assets really built into the program.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include "web/frontend_routes.h"
#include "web/middleware.h"
#include "web/static_files.h"
#include "support/captured_log.h"

namespace talvane::web {
namespace {

// Sets path and target to the same text, so nothing here splits off a query string. The Response
// is returned as soon as serve comes back, which means a handler must have filled it by then.
Response call(const Router& router, std::string method, std::string path, HeaderList headers = {}) {
  Request req;
  req.method = std::move(method);
  req.path = path;
  req.target = path;
  req.headers = std::move(headers);
  Response res;
  router.serve(req, res);
  return res;
}

TEST(Router, MatchesStaticParamAndCatchAllRoutes) {
  Router router;
  // Makes a handler whose body is the route's name followed by " key=value" for each captured
  // parameter. One string comparison then proves both which route was chosen and what it captured:
  // tasks/abc-1 yields "task task_id=abc-1". The handler keeps only the pointer, which is fine for
  // the string literals passed here.
  auto echo = [](const char* name) {
    return [name](Request& req, Response& res) {
      std::string body = name;
      for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
      res.text(200, "text/plain", body);
    };
  };
  auto api = router.group("/api/v1");
  api.get("/miners", echo("miners"));
  api.get("/miners/firmware/tasks", echo("tasks"));
  api.get("/miners/firmware/tasks/:task_id", echo("task"));
  api.post("/scan", echo("scan"));
  // The captured value keeps its leading slash, so /swagger/a/b.js gives any=/a/b.js.
  router.get("/swagger/*any", echo("swagger"));
  router.noRoute([](Request&, Response& res) { res.text(200, "text/plain", "fallback"); });

  // A named parameter takes exactly one non-empty segment: both tasks/abc/extra and tasks/ with
  // nothing after the slash reach the fallback. The fixed path /miners/firmware/tasks stays
  // distinct from the parameter route below it.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/api/v1/miners", "miners"},
      {"GET", "/api/v1/miners/firmware/tasks", "tasks"},
      {"GET", "/api/v1/miners/firmware/tasks/abc-1", "task task_id=abc-1"},
      {"GET", "/api/v1/miners/firmware/tasks/abc/extra", "fallback"},
      {"GET", "/api/v1/miners/firmware/tasks/", "fallback"},
      {"POST", "/api/v1/scan", "scan"},
      {"GET", "/api/v1/scan", "fallback"},  // method without a route goes to the fallback
      {"GET", "/swagger/index.html", "swagger any=/index.html"},
      {"GET", "/swagger/a/b.js", "swagger any=/a/b.js"},
      {"GET", "/api/v1/unknown", "fallback"},
      {"DELETE", "/api/v1/miners", "fallback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(router, c.method, c.path).body, c.body) << c.method << " " << c.path;
  }
}

// The same method and path registered twice throws at registration, so a clash shows up at startup
// and not as one handler silently hiding the other.
TEST(Router, DuplicateRouteIsAProgrammingError) {
  Router router;
  router.get("/a", [](Request&, Response&) {});
  EXPECT_THROW(router.get("/a", [](Request&, Response&) {}), std::invalid_argument);
}

TEST(Router, MiddlewareRunsInOrderAndRecoveryAnswers500) {
  Router router;
  std::string trace;
  // "<outer" is appended only if next() returns normally. Finding it in the trace therefore proves
  // that the handler's exception was caught further in and did not unwind through this middleware.
  router.use([&](Request&, Response&, const Next& next) {
    trace += "outer>";
    next();
    trace += "<outer";
  });
  // Registered second, so it runs inside the tracing middleware and closer to the handler.
  // Swapping the two would let the exception skip the "<outer" step.
  router.use(recovery());
  router.get("/boom", [&](Request&, Response&) {
    trace += "handler";
    throw std::runtime_error("handler failed");
  });
  // Capturing has to begin before the request, because the text is looked up in what was logged
  // while the request ran.
  talvane::testsupport::captureLog();
  Response res = call(router, "GET", "/boom");
  std::string logged = talvane::testsupport::capturedLog();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(trace, "outer>handler<outer");
  EXPECT_NE(logged.find("handler failed"), std::string::npos);
}

TEST(CrossOriginGuard, PreflightAndStateChangingRequests) {
  Router router;
  router.use(crossOriginGuard({.ownNames = {"farm-pc"}}));
  // Counts runs of the settings handler. A refused request must leave it unchanged, which a look
  // at the status alone would not show.
  int posts = 0;
  router.post("/api/v1/settings", [&](Request&, Response& res) {
    ++posts;
    res.json(200, nlohmann::json{{"status", "ok"}});
  });
  router.get("/api/v1/miners", [](Request&, Response& res) { res.json(200, nlohmann::json::object()); });

  // The decision depends on Origin matching the Host, port included: farm-pc:8082 is accepted on
  // farm-pc:8082, but farm-pc:9999 is refused. OPTIONS gets 204 even on a path with no route, so
  // the middleware answers it without a handler. A GET from a foreign origin still gets 200 but no
  // Access-Control-Allow-Origin, so a browser keeps the answer from that page. handlerRuns is
  // compared for POST rows only.
  struct Case {
    const char* method;
    const char* path;
    const char* origin;  // nullptr: no Origin header
    const char* host;
    int status;
    const char* allowOrigin;  // nullptr: header must be absent
    bool handlerRuns;
  } cases[] = {
      {"OPTIONS", "/anything/at/all", "https://evil.example", "localhost:8082", 204, nullptr, false},
      {"OPTIONS", "/api/v1/settings", "http://localhost:8082", "localhost:8082", 204, "http://localhost:8082", false},
      {"POST", "/api/v1/settings", nullptr, "localhost:8082", 200, nullptr, true},
      {"POST", "/api/v1/settings", "https://evil.example", "localhost:8082", 403, nullptr, false},
      {"POST", "/api/v1/settings", "null", "localhost:8082", 403, nullptr, false},
      {"POST", "/api/v1/settings", "http://localhost:8082", "localhost:8082", 200, "http://localhost:8082", true},
      // a development server or any other program's page on this computer is another origin
      {"POST", "/api/v1/settings", "http://127.0.0.1:5173", "10.0.0.5:8082", 403, nullptr, false},
      {"POST", "/api/v1/settings", "http://localhost:9999", "localhost:8082", 403, nullptr, false},
      {"POST", "/api/v1/settings", "http://farm-pc:8082", "farm-pc:8082", 200, "http://farm-pc:8082", true},
      {"POST", "/api/v1/settings", "http://farm-pc:9999", "farm-pc:8082", 403, nullptr, false},
      {"POST", "/api/v1/settings", "http://127.0.0.1.evil.example", "localhost:8082", 403, nullptr, false},
      {"POST", "/api/v1/settings", "http://localhost@evil.example", "localhost:8082", 403, nullptr, false},
      {"GET", "/api/v1/miners", "https://evil.example", "localhost:8082", 200, nullptr, false},
  };
  for (const auto& c : cases) {
    HeaderList headers{{"Host", c.host}};
    // A missing header and the literal text "null" are different cases: the first is let through
    // as a request that names no origin, the second is refused.
    if (c.origin) headers.emplace_back("Origin", c.origin);
    int before = posts;
    Response res = call(router, c.method, c.path, headers);
    std::string label = std::string(c.method) + " " + (c.origin ? c.origin : "(no origin)");
    EXPECT_EQ(res.status, c.status) << label;
    // Both lists are expected on every answer, refusals included.
    EXPECT_EQ(res.header("Access-Control-Allow-Methods").value_or(""), "GET, POST, PUT, DELETE, OPTIONS") << label;
    EXPECT_EQ(res.header("Access-Control-Allow-Headers").value_or(""), "Origin, Authorization, Content-Type") << label;
    if (c.allowOrigin) {
      EXPECT_EQ(res.header("Access-Control-Allow-Origin").value_or(""), c.allowOrigin) << label;
    } else {
      // header returns an optional, so this demands that the header is absent, not merely empty.
      EXPECT_FALSE(res.header("Access-Control-Allow-Origin")) << label;
    }
    EXPECT_NE(res.header("Access-Control-Allow-Origin").value_or(""), "*");
    if (std::string(c.method) == "POST") { EXPECT_EQ(posts - before, c.handlerRuns ? 1 : 0) << label; }
    if (c.status == 204) { EXPECT_TRUE(res.bodyView().empty()); }
    if (c.status == 403) {
      // refusals carry the REST API's error body like every other error
      auto body = nlohmann::json::parse(res.bodyView());
      EXPECT_EQ(body["code"], 1) << label;
      EXPECT_EQ(body["error_code"], "validation_error") << label;
      // Adding c.origin to a string needs a non-null pointer; each row that expects 403 has an
      // origin set, and a new one must too.
      EXPECT_EQ(body["message"], std::string("cross-origin request from ") + c.origin + " refused") << label;
    }
  }
}

// Folders exist only through the paths of the files in them, such as dist/assets/img. The script
// is exactly 19 bytes long, and the range test below depends on that length.
const EmbeddedFile kDist[] = {
    {"dist/index.html", "<html><title>TARKO monitoring</title></html>"},
    {"dist/assets/index-abc.js", "console.log('app');"},
    {"dist/assets/index-abc.css", "body{}"},
    {"dist/assets/fonts/a.woff2", "WOFF2DATA"},
    {"dist/assets/img/logo.svg", "<svg/>"},
};

// Mounts the frontend on a fresh router for each test. The tree is declared before the router, so
// it is built first and destroyed last, and whatever the mounted routes keep of it stays valid as
// long as they exist.
class FrontendTest : public ::testing::Test {
 protected:
  FrontendTest() : tree(kDist) { mountFrontend(router, tree); }
  AssetTree tree;
  Router router;
};

TEST_F(FrontendTest, PageAssetsAndFallback) {
  // Paths that name no file get the page, so the frontend can resolve its own addresses such as
  // /settings. /api and /apis/v1/list count as such paths, since only what lies under "/api/" is
  // treated as API. A missing file under /assets is 404 instead, because a page served in place of
  // a script would hide the error. The HEAD row still has a body, as the handler fills it and the
  // router does not strip it.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* contentType;  // nullptr: not checked
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<html><title>TARKO monitoring</title></html>"},
      {"GET", "/settings", 200, "text/html; charset=utf-8", "<html><title>TARKO monitoring</title></html>"},
      {"GET", "/api", 200, "text/html; charset=utf-8", "<html><title>TARKO monitoring</title></html>"},
      {"GET", "/apis/v1/list", 200, "text/html; charset=utf-8", "<html><title>TARKO monitoring</title></html>"},
      {"GET", "/assets/index-abc.js", 200, "text/javascript; charset=utf-8", "console.log('app');"},
      {"HEAD", "/assets/index-abc.css", 200, "text/css; charset=utf-8", "body{}"},
      {"GET", "/assets/fonts/a.woff2", 200, "font/woff2", "WOFF2DATA"},
      {"GET", "/assets/img/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"GET", "/assets/missing.js", 404, nullptr, ""},
      {"GET", "/assets/img/missing.png", 404, nullptr, ""},
      {"GET", "/vite.svg", 404, nullptr, ""},
      {"GET", "/assets/img/", 200, "text/html; charset=utf-8", "<pre>\n<a href=\"logo.svg\">logo.svg</a>\n</pre>\n"},
      {"GET", "/assets", 301, nullptr, ""},
      {"GET", "/assets/img", 301, nullptr, ""},
  };
  for (const auto& c : cases) {
    Response res = call(router, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    if (c.contentType) { EXPECT_EQ(res.header("Content-Type").value_or(""), c.contentType) << c.path; }
    EXPECT_EQ(res.bodyView(), c.body) << c.path;
  }
  // The slash matters because the listing links to plain "logo.svg", which a browser resolves
  // against /assets/img/ only when the address ends in one.
  EXPECT_EQ(call(router, "GET", "/assets/img").header("Location").value_or(""), "/assets/img/");
}

// A client calling a missing or misspelt endpoint, or one with a method its path does not take,
// must see a failure: the page with 200 would read as success.
TEST_F(FrontendTest, UnmatchedApiPathsAnswer404WithTheErrorBody) {
  // Added after the frontend was mounted, and still found: the fallback applies only when no route
  // matches, whatever the order of registration.
  router.get("/api/v1/miners", [](Request&, Response& res) { res.json(200, nlohmann::json::object()); });
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"POST", "/api/v1/nothing-here"},
      {"GET", "/api/v1/miners/x/y"},
      {"DELETE", "/api/v1/miners"},
      {"POST", "/api/v1/miners"},
      {"GET", "/api/"},
      {"PUT", "/api/v2/settings"},
  };
  for (const auto& c : cases) {
    Response res = call(router, c.method, c.path);
    EXPECT_EQ(res.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(res.header("Content-Type").value_or(""), "application/json; charset=utf-8") << c.path;
    // With exceptions turned off, a body that is not JSON gives a discarded value. The next check
    // then fails with the path in its message, where a throw would end the test without it.
    auto body = nlohmann::json::parse(res.bodyView(), nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.path;
    EXPECT_EQ(body["code"], 3) << c.path;
    EXPECT_EQ(body["error_code"], "not_found") << c.path;
    EXPECT_EQ(body["message"], std::string("no API endpoint ") + c.method + " " + c.path);
  }
  // A real endpoint under the same prefix must not be caught by the 404 rule.
  EXPECT_EQ(call(router, "GET", "/api/v1/miners").status, 200);
}

// Both ends of a range are inclusive, so 0-6 is seven bytes and the last position of the 19-byte
// script is 18. A suffix of -3 becomes 16-18, and an end past the file, 5-1000, is cut to 5-18. A
// start at 19 has nothing to send and gives 416 with only the total. Several ranges, or a unit
// other than bytes, are ignored and the whole file is sent with 200.
TEST_F(FrontendTest, RangeRequests) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/19"},
      {"bytes=8-", 206, "log('app');", "bytes 8-18/19"},
      {"bytes=-3", 206, "');", "bytes 16-18/19"},
      {"bytes=5-1000", 206, "le.log('app');", "bytes 5-18/19"},
      {"bytes=19-", 416, nullptr, "bytes */19"},
      {"bytes=0-1,4-5", 200, "console.log('app');", nullptr},
      {"items=0-1", 200, "console.log('app');", nullptr},
  };
  for (const auto& c : cases) {
    Response res = call(router, "GET", "/assets/index-abc.js", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    if (c.body) { EXPECT_EQ(res.bodyView(), c.body) << c.range; }
    if (c.contentRange) {
      EXPECT_EQ(res.header("Content-Range").value_or(""), c.contentRange) << c.range;
    } else {
      EXPECT_FALSE(res.header("Content-Range")) << c.range;
    }
  }
}

TEST(Frontend, MissingIndexAnswersFrontendNotFound) {
  // Mounting a tree without dist/index.html must succeed; the lack shows only when the page is
  // requested, as a plain 404.
  static const EmbeddedFile onlyAssets[] = {{"dist/assets/a.js", "x"}};
  AssetTree tree(onlyAssets);
  Router router;
  mountFrontend(router, tree);
  Response res = call(router, "GET", "/");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.bodyView(), "Frontend not found");
}

TEST(EmbeddedAssets, ShipTheApplicationPage) {
  auto page = embeddedAssets().file("dist/index.html");
  // Stops here if the page is missing, since the lines below dereference it.
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>TARKO monitoring</title>"), std::string_view::npos);
  EXPECT_NE(page->find("id=\"root\""), std::string_view::npos);
  EXPECT_FALSE(embeddedAssets().file("dist/vite.svg"));
}

}  // namespace
}  // namespace talvane::web
