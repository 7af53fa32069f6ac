// The API document served under /swagger/ against the routes the agent really serves, and the
// viewer's files.
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/system.h"
#include "web/api/api_handler.h"
#include "web/asset_tree.h"
#include "web/auth.h"
#include "web/frontend_routes.h"
#include "web/metrics_handler.h"
#include "web/static_files.h"
#include "web/swagger_routes.h"
#include "unit/web/scratch_settings.h"

namespace talvane::web {
namespace {
namespace fs = std::filesystem;

// Hands the request straight to the router, without a socket. Path and target are the same string,
// and no header or body is set, so each call goes out without credentials.
Response get(const Router& router, const std::string& path) {
  Request req;
  req.method = "GET";
  req.path = req.target = path;
  Response res;
  router.serve(req, res);
  return res;
}

// The router as the agent builds it: the REST handler set, sign-in, the metrics page, the
// documentation and the browser application.
class ApiDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time in separate directories. Tests
    // within one process share the name, so the directory is emptied before use.
    dir = fs::temp_directory_path() / ("apidoc-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    settings = testing::scratchSettings(dir, "127.76.0.1/32");
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body but still runs
    // TearDown.
    ASSERT_TRUE(settings->InitializeConfig());
    // The service is given plain pointers to http and settings, and the handler refers to the
    // service in turn, so this construction order matters.
    asic = std::make_unique<miners::ASICService>(miners::ASICServiceOptions{.http = &http, .settings = settings.get()});
    handler = std::make_unique<api::APIHandler>(*asic, nullptr, *settings, api::APIHandlerOptions{.http = &http});
    handler->SetupRoutes(router);
    access.mountRoutes(router);
    mountMetrics(router, MetricsSources{});
    mountSwagger(router, swaggerViewerAssets(), apiDocumentAssets());
    mountFrontend(router, embeddedAssets());

    // The document is read through the router, as a client would get it, so a broken documentation
    // route fails every test of this fixture.
    auto res = get(router, "/swagger/doc.json");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type").value_or(""), "application/json; charset=utf-8");
    // With exceptions turned off, malformed JSON yields a discarded value, which the is_object
    // check below turns into an ordinary test failure.
    doc = nlohmann::json::parse(res.bodyView(), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << "doc.json is not a JSON object";
  }
  // The handler was built on a reference to the service, so it is destroyed first.
  void TearDown() override {
    handler.reset();
    asic.reset();
    fs::remove_all(dir);
  }

  // Members are destroyed in reverse order, so http and settings, declared first, outlive the
  // objects that were given pointers to them.
  fs::path dir;
  net::HttpClient http;
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<miners::ASICService> asic;
  std::unique_ptr<api::APIHandler> handler;
  WebAccess access{{.clock = std::make_shared<ManualClock>()}};
  Router router;
  nlohmann::json doc;
};

TEST_F(ApiDocument, Header) {
  // Indexing this non-const document with a missing key inserts null instead of throwing, so an
  // absent field shows up as a failed comparison.
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["title"], "Talvane Agent API");
  EXPECT_EQ(doc["info"]["version"], "1.0");
  EXPECT_EQ(doc["host"], "localhost:8082");
  EXPECT_EQ(doc["basePath"], "/");
  EXPECT_EQ(doc["schemes"], (nlohmann::json{"http", "https"}));
  const std::string description = doc["info"]["description"];
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // description begins with this sentence.
  EXPECT_EQ(description.rfind("Local agent API for ASIC discovery, monitoring, firmware download and flash. ", 0), 0u);
  EXPECT_NE(description.find("firmware-flow.md"), std::string::npos);
  EXPECT_NE(description.find("error-codes.md"), std::string::npos);
  std::vector<std::string> tags;
  for (const auto& tag : doc["tags"]) tags.push_back(tag["name"]);
  // Comparing vectors makes the order of the tags count as well as their names.
  EXPECT_EQ(tags, (std::vector<std::string>{"miners", "settings", "network", "firmware", "firmware-flash", "partner",
                                            "health", "access"}));
}

// Every route the agent serves is documented and every documented operation is served: a route
// cannot be added, renamed or dropped without its documentation following.
TEST_F(ApiDocument, DocumentsExactlyTheRoutesOfTheRouter) {
  // the browser application's and the documentation's own files are not API operations
  const std::set<std::string> notOperations = {"GET /",          "GET /assets", "HEAD /assets", "GET /assets/*filepath",
                                               "HEAD /assets/*filepath", "GET /vite.svg", "GET /swagger/*any"};
  std::set<std::string> served;
  for (const auto& [method, pattern] : router.routes()) {
    const std::string route = method + " " + pattern;
    // Exemptions match method and pattern together, so a POST on /assets would still have to be
    // documented.
    if (!notOperations.contains(route)) served.insert(route);
  }
  std::set<std::string> documented;
  // The document writes a parameter as {task_id} and the router as :task_id; the replacement below
  // brings documented paths to the router's form.
  const std::regex param(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
  for (const auto& [path, operations] : doc["paths"].items()) {
    // Each key under a path is taken as an HTTP method, so a parameters list shared at path level
    // would be reported as an unserved operation.
    for (const auto& [method, operation] : operations.items()) {
      std::string upper = method;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      documented.insert(upper + " " + std::regex_replace(path, param, ":$1"));
    }
  }
  // Two loops instead of one set comparison, so that a failure names each route and the side it is
  // missing from.
  for (const auto& route : served) EXPECT_TRUE(documented.contains(route)) << "served but not documented: " << route;
  for (const auto& route : documented) EXPECT_TRUE(served.contains(route)) << "documented but not served: " << route;
  // A route absent from both sides would pass the loops above, so these are required by name.
  for (const char* route : {"POST /api/v1/ping", "POST /api/v1/dns/flush", "POST /api/v1/dns/lookup",
                            "GET /api/v1/firmware/download-local/:task_id"}) {
    EXPECT_TRUE(served.contains(route)) << route;
  }
}

// Each operation carries a known tag and its answers; every model it names is defined, and a
// path parameter is declared where the path has one.
TEST_F(ApiDocument, OperationsAreCompleteAndEveryModelIsDefined) {
  std::set<std::string> tags;
  for (const auto& tag : doc["tags"]) tags.insert(tag["name"]);
  std::set<std::string> refs;
  // A std::function, because the lambda has to call itself to walk nested objects and arrays.
  std::function<void(const nlohmann::json&)> collect = [&](const nlohmann::json& node) {
    if (node.is_object()) {
      if (auto it = node.find("$ref"); it != node.end()) refs.insert(it->get<std::string>());
      for (const auto& [key, value] : node.items()) collect(value);
    } else if (node.is_array()) {
      for (const auto& value : node) collect(value);
    }
  };
  collect(doc);
  for (const auto& r : refs) {
    // The prefix is 14 characters long, which is where substr(14) starts. The assertion stops the
    // test first, since substr throws on a shorter string.
    ASSERT_EQ(r.rfind("#/definitions/", 0), 0u) << r;
    EXPECT_TRUE(doc["definitions"].contains(r.substr(14))) << "undefined model " << r;
  }
  for (const auto& [path, operations] : doc["paths"].items()) {
    for (const auto& [method, operation] : operations.items()) {
      const std::string label = method + " " + path;
      // Fatal, because without tags the loop below would have nothing to check.
      ASSERT_TRUE(operation.contains("tags")) << label;
      for (const auto& tag : operation["tags"]) EXPECT_TRUE(tags.contains(tag)) << label;
      EXPECT_FALSE(operation.value("summary", "").empty()) << label;
      ASSERT_TRUE(operation.contains("responses")) << label;
      EXPECT_FALSE(operation["responses"].empty()) << label;
      bool hasBody = false;
      std::set<std::string> pathParams;
      for (const auto& p : operation.value("parameters", nlohmann::json::array())) {
        if (p["in"] == "body") hasBody = true;
        if (p["in"] == "path") pathParams.insert(p["name"]);
      }
      std::set<std::string> inPath;
      const std::regex param(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
      for (std::sregex_iterator it(path.begin(), path.end(), param), end; it != end; ++it) inPath.insert((*it)[1]);
      // Equality works both ways: a path with {task_id} must declare exactly that path parameter,
      // and a path without braces must declare none.
      EXPECT_EQ(pathParams, inPath) << label;
      // the document says which operations need a signed-in caller exactly as the guard decides
      const bool open = operation.contains("security") && operation["security"].empty();
      // The guard is asked about a concrete path, so /api/v1/firmware/download-local/{task_id} is
      // passed with x as its last segment. An operation counts as open only if it has an empty
      // security list; leaving security out means sign-in is required.
      EXPECT_EQ(open, !requiresSignIn(std::regex_replace(path, param, "x"))) << label;
      if (!open) { EXPECT_TRUE(operation["responses"].contains("401")) << label; }
      // every POST of the API takes a JSON body, except the scan trigger and sign-out
      if (method == "post" && path != "/api/v1/scan" && path != "/api/v1/logout") { EXPECT_TRUE(hasBody) << label; }
    }
  }
  // operations added by this agent are marked as such
  EXPECT_EQ(doc["paths"]["/api/v1/miners/firmware/history"]["get"].value("x-talvane-extension", false), true);
  EXPECT_EQ(doc["paths"]["/metrics"]["get"].value("x-talvane-extension", false), true);
  EXPECT_EQ(doc["paths"]["/api/v1/login"]["post"].value("x-talvane-extension", false), true);
  // Even a marker set to false would fail here, because the key itself must be absent.
  EXPECT_FALSE(doc["paths"]["/api/v1/ping"]["post"].contains("x-talvane-extension"));
}

TEST_F(ApiDocument, ViewerPageAndItsFiles) {
  auto page = get(router, "/swagger/index.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  // An owned string, because the regex iterators below keep pointing into it.
  const std::string html(page.bodyView());
  EXPECT_NE(html.find("<div id=\"swagger-ui\">"), std::string::npos);
  EXPECT_EQ(get(router, "/swagger/").bodyView(), page.bodyView());

  // every file the page refers to is served, with its type
  const std::regex reference(R"re((?:src|href)="\.?/?([A-Za-z0-9._-]+)")re");
  std::set<std::string> files;
  // The closing quote is part of the pattern, so "./swagger-ui.css" gives swagger-ui.css, while
  // full URLs and names in subdirectories do not match.
  for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) files.insert((*it)[1]);
  // Without these three names, a page with no recognised references would leave the loop below
  // empty and passing.
  EXPECT_TRUE(files.contains("swagger-ui-bundle.js"));
  EXPECT_TRUE(files.contains("swagger-ui.css"));
  EXPECT_TRUE(files.contains("swagger-initializer.js"));
  for (const auto& file : files) {
    auto res = get(router, "/swagger/" + file);
    EXPECT_EQ(res.status, 200) << file;
    EXPECT_FALSE(res.bodyView().empty()) << file;
    EXPECT_EQ(res.header("Content-Type").value_or(""), contentTypeFor(file)) << file;
  }
  // the viewer loads the document next to its page
  auto init = get(router, "/swagger/swagger-initializer.js");
  EXPECT_NE(init.bodyView().find("url: \"doc.json\""), std::string_view::npos);

  // The redirect adds the slash that relative names need: from /swagger a browser would resolve
  // doc.json to /doc.json, from /swagger/ to /swagger/doc.json.
  auto bare = get(router, "/swagger");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location").value_or(""), "/swagger/");
  auto missing = get(router, "/swagger/missing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.bodyView().empty());
}

}  // namespace
}  // namespace talvane::web
