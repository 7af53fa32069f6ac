// The firmware catalog and local-download endpoints through the router, with a loopback server
// playing the monitoring service and a real firmware cache in a temporary folder.
#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings_crypto.h"
#include "core/task_group.h"
#include "fakes/test_http_server.h"
#include "firmware/catalog.h"
#include "firmware/firmware_cache.h"
#include "firmware/local_downloads.h"
#include "platform/system.h"
#include "support/eventually.h"
#include "web/api/api_handler.h"
#include "unit/web/scratch_settings.h"

namespace talvane::web::api {
namespace {
namespace fs = std::filesystem;
using Reply = talvane::testing::TestHttpServer::Reply;

// Sends requests through a router into the real API handler, settings, catalog, cache and download
// service; only the monitoring service and the function that fetches the bytes are replaced. A
// request is answered on the test's own thread, while an accepted download goes on in the
// background and is followed by polling its task id. Tests steer the replaced parts through shared
// members: base says where the service is and is read through callbacks at each use, downloadsRun
// counts fetches, and gated with openGate holds one in progress. A test that sets gated has to
// open the gate, or the download waits forever.
class FirmwareHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's folders. A
    // folder left by an earlier run under the same id is removed first, so the cache starts empty.
    dir = fs::temp_directory_path() / ("fw-handlers-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    settings = testing::scratchSettings(dir, "127.0.0.1/32");
    // A failed ASSERT leaves SetUp and skips the test body, but TearDown still runs; resetting
    // pointers that are still null does nothing.
    ASSERT_TRUE(settings->InitializeConfig());
    // The firmware endpoints refuse to work without a build name, so each test starts with one.
    setBuildName("zelmar");
    cache = std::make_unique<firmwarecache::FirmwareCache>(dir / "cache");
    ASSERT_TRUE(cache->Init());
    // The service gets plain pointers to cache and catalog and a callback that uses this fixture,
    // so all three have to outlive it.
    downloads = std::make_unique<firmware::LocalDownloads>(firmware::LocalDownloadsOptions{
        .cache = cache.get(),
        .catalog = &catalog,
        .download = [this](const Context&, const std::string&, const fs::path& out,
                           multidownloader::ProgressCallback) -> Result<multidownloader::DownloadResult> {
          // Counted before the wait, so a test can see that the download has begun while the gate
          // still holds it.
          ++downloadsRun;
          if (gated) gate.wait();
          std::ofstream(out, std::ios::binary) << "firmware-bytes";
          // 14 is the length of the text written above, and it agrees with the file_size in the
          // resolve replies. A different length here would make the cached file disagree with what
          // the service announced.
          return multidownloader::DownloadResult{out.string(), 14, std::chrono::milliseconds(5), {{"direct", 14}}};
        }});
    asic = std::make_unique<miners::ASICService>(miners::ASICServiceOptions{.http = &http, .settings = settings.get()});
    handler = std::make_unique<APIHandler>(*asic, nullptr, *settings,
                                           APIHandlerOptions{.http = &http, .httpsBase = [this] { return base; }});
    handler->setLocalDownloads(downloads.get());
    handler->SetupRoutes(router);
  }
  // Users go before what they use: handler has a pointer to downloads and a reference to asic. The
  // folder is removed only after them, while settings and cache live on until the fixture's
  // members are destroyed.
  void TearDown() override {
    handler.reset();
    downloads.reset();
    asic.reset();
    fs::remove_all(dir);
  }

  void setBuildName(const std::string& name) {
    // Works on a copy of the current settings, so the fields other than the build name keep their
    // values.
    Settings s = settings->GetConfig();
    s.BuildName = name;
    settings->UpdateConfig(s);
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request req;
    req.method = method;
    req.target = target;
    // The path is the target up to the question mark. With no question mark find returns npos, and
    // substr then takes the whole target.
    req.path = target.substr(0, target.find('?'));
    req.body = body;
    Response res;
    router.serve(req, res);
    return res;
  }
  // A body that is not JSON makes parse throw, which fails the running test.
  static nlohmann::json json(const Response& res) { return nlohmann::json::parse(res.bodyView()); }
  // Compares the message in full, so it fits only fixed texts. Where the end of a message comes
  // from a parser or the system, the tests check its beginning with StartsWith instead.
  static void expectError(const Response& res, int status, int code, const std::string& errorCode,
                          const std::string& message) {
    EXPECT_EQ(res.status, status);
    const auto body = json(res);
    EXPECT_EQ(body["code"], code);
    EXPECT_EQ(body["error_code"], errorCode);
    EXPECT_EQ(body["message"], message);
  }
  static std::string downloadBody() {
    return R"({"version":"1.2.6","asic":"s19-126","board":"aml","memory":"nand"})";
  }

  fs::path dir;
  talvane::testing::TestHttpServer monitoring;
  // Members are initialized in the order they are declared, so monitoring has to stand above base,
  // and http above catalog.
  std::string base = monitoring.url("");
  net::HttpClient http{1};
  firmware::FirmwareCatalog catalog{{.http = &http, .apiBaseProvider = [this] { return base; }}};
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<firmwarecache::FirmwareCache> cache;
  // Atomic because the background download raises it while the test's thread polls it.
  std::atomic<int> downloadsRun{0};
  // Set before a download starts, it holds the download until openGate is set.
  std::atomic<bool> gated{false};
  std::promise<void> openGate;
  // A shared future can be waited on by more than one download and stays ready once the promise is
  // set. The promise itself can be set only once; a second set_value throws.
  std::shared_future<void> gate = openGate.get_future().share();
  std::unique_ptr<firmware::LocalDownloads> downloads;
  std::unique_ptr<miners::ASICService> asic;
  std::unique_ptr<APIHandler> handler;
  Router router;
};

TEST_F(FirmwareHandlersTest, TheCatalogIsPassedThroughOrItsFailureToldApart) {
  std::string asked;
  monitoring.on("/api/v1/partner/firmwares", [&](const std::string&, const std::string& target) {
    asked = target;
    // The fields x and y are absent from the expected answer, so only known fields are passed on.
    // The answer is compared as text, which fixes the order of its keys as well.
    return Reply{200, R"({"firmwares":[{"partner":"zelmar","versions":[],"x":1}],"last_version":"1.2.6","y":2})"};
  });
  const auto ok = call("GET", "/api/v1/firmwares");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.bodyView(), R"({"firmwares":[{"partner":"zelmar","versions":[]}],"last_version":"1.2.6"})");
  EXPECT_EQ(asked, "/api/v1/partner/firmwares?build_name=zelmar");

  // Registering the same path again replaces the earlier reply. The service's status and plain
  // text body come back as the status and message of the error.
  monitoring.on("/api/v1/partner/firmwares",
                [](const std::string&, const std::string&) { return Reply{503, "service down for maintenance"}; });
  expectError(call("GET", "/api/v1/firmwares"), 503, 6, "external_api_error", "service down for maintenance");

  // A success status with a body that is not JSON counts as a parse error, kept apart from both a
  // refusal by the service and a failed connection.
  monitoring.on("/api/v1/partner/firmwares", [](const std::string&, const std::string&) { return Reply{200, "<html>"}; });
  const auto bad = call("GET", "/api/v1/firmwares");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(json(bad)["error_code"], "parse_error");
  EXPECT_EQ(json(bad)["code"], 12);
  EXPECT_THAT(json(bad)["message"].get<std::string>(), ::testing::StartsWith("failed to parse response: "));

  // Relies on nothing listening on port 1 of the loopback address, so the connection itself fails.
  // The change takes effect because the address is asked for again on each request.
  base = "http://127.0.0.1:1";
  const auto unreachable = call("GET", "/api/v1/firmwares");
  EXPECT_EQ(unreachable.status, 500);
  EXPECT_EQ(json(unreachable)["error_code"], "firmware_fetch_error");
  EXPECT_THAT(json(unreachable)["message"].get<std::string>(), ::testing::StartsWith("failed to fetch firmwares: "));
}

TEST_F(FirmwareHandlersTest, AnEmptyBuildNameIsAConfigurationError) {
  setBuildName("");
  expectError(call("GET", "/api/v1/firmwares"), 400, 4, "config_error", "build_name is not configured");
  // The body is complete, so the missing build name is the only thing left to refuse.
  expectError(call("POST", "/api/v1/firmware/download-local", downloadBody()), 400, 4, "config_error",
              "build_name is not configured");
}

TEST_F(FirmwareHandlersTest, DownloadRequestsMissingAKeyAreBindingErrors) {
  // In turn: no body, a body that is not JSON, memory left out, and version present but empty. An
  // empty string is thus treated like a missing key.
  for (const std::string& body : {std::string(""), std::string("not json"),
                                 std::string(R"({"version":"1.2.6","asic":"s19","board":"aml"})"),
                                 std::string(R"({"version":"","asic":"s19","board":"aml","memory":"nand"})")}) {
    const auto res = call("POST", "/api/v1/firmware/download-local", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(json(res)["error_code"], "binding_error") << body;
    EXPECT_EQ(json(res)["code"], 2) << body;
  }
  EXPECT_EQ(downloadsRun.load(), 0);
}

TEST_F(FirmwareHandlersTest, AFailedResolveIsAResolveError) {
  monitoring.on("/api/v1/partner/firmware/resolve", [](const std::string&, const std::string&) {
    return Reply{404, R"({"message":"firmware not found"})"};
  });
  // Unlike the catalog endpoint, this one does not pass on the service's status: its 404 becomes a
  // 500. The message is taken out of the service's JSON and put behind two prefixes.
  expectError(call("POST", "/api/v1/firmware/download-local", downloadBody()), 500, 8, "firmware_resolve_error",
              "resolve firmware failed: ovra-api: firmware not found");
}

TEST_F(FirmwareHandlersTest, ADownloadRunsAsATaskAndIsNotRepeatedOnceCached) {
  std::string asked;
  monitoring.on("/api/v1/partner/firmware/resolve", [&](const std::string&, const std::string& target) {
    asked = target;
    return Reply{200, R"({"github_url":"https://files.example/fw-update.tar.gz","file_size":14,"filename":"fw-update.tar.gz"})"};
  });
  const auto started = call("POST", "/api/v1/firmware/download-local", downloadBody());
  ASSERT_EQ(started.status, 200) << started.bodyView();
  EXPECT_EQ(asked,
            "/api/v1/partner/firmware/resolve?build_name=zelmar&version=1.2.6&asic=s19-126&board=aml&memory=nand");
  const auto body = json(started);
  // The answer comes as soon as the task is started, hence progress 0; the result has to be
  // fetched by task id.
  EXPECT_EQ(body["status"], "downloading");
  EXPECT_EQ(body["progress"], 0);
  const std::string id = body["task_id"];
  ASSERT_TRUE(testsupport::eventually([&] { return json(call("GET", "/api/v1/firmware/download-local/" + id))["status"] == "completed"; }));
  const auto task = json(call("GET", "/api/v1/firmware/download-local/" + id));
  EXPECT_EQ(task["file_path"], (cache->dir() / "fw-update.tar.gz").string());
  EXPECT_EQ(task["source_stats"]["direct"], 14);

  const auto again = call("POST", "/api/v1/firmware/download-local", downloadBody());
  // ordered_json keeps the keys as written here. A plain json would sort them, putting file_path
  // first, and the text would no longer match.
  EXPECT_EQ(again.bodyView(), nlohmann::ordered_json({{"status", "already_cached"},
                                                      {"filename", "fw-update.tar.gz"},
                                                      {"file_path", (cache->dir() / "fw-update.tar.gz").string()}})
                                  .dump());
  // The second request was answered from the cache, so the count has not moved.
  EXPECT_EQ(downloadsRun.load(), 1);

  const auto listed = json(call("GET", "/api/v1/firmware/cached"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["filename"], "fw-update.tar.gz");
  EXPECT_EQ(listed[0]["size"], 14);
}

TEST_F(FirmwareHandlersTest, AFileTheServiceDoesNotNameIsCachedUnderTheNameInItsURL) {
  monitoring.on("/api/v1/partner/firmware/resolve", [](const std::string&, const std::string&) {
    return Reply{200, R"({"github_url":"https://files.example/v1/fw-s9.tar.gz?raw=1","file_size":14})"};
  });
  // The name is the last part of the URL's path without its query: /v1/fw-s9.tar.gz?raw=1 gives
  // fw-s9.tar.gz.
  const std::string id = json(call("POST", "/api/v1/firmware/download-local", downloadBody()))["task_id"];
  ASSERT_TRUE(testsupport::eventually([&] { return json(call("GET", "/api/v1/firmware/download-local/" + id))["status"] == "completed"; }));
  const auto again = json(call("POST", "/api/v1/firmware/download-local", downloadBody()));
  EXPECT_EQ(again["status"], "already_cached");
  EXPECT_EQ(again["filename"], "fw-s9.tar.gz");
  EXPECT_EQ(again["file_path"], (cache->dir() / "fw-s9.tar.gz").string());
  EXPECT_EQ(downloadsRun.load(), 1);
}

// A file of the resolved name counts as cached only when it is the resolved file: a file put
// there by hand, or one fetched from another URL, is downloaded again.
TEST_F(FirmwareHandlersTest, OnlyTheResolvedFileCountsAsAlreadyCached) {
  // The reply captures url and size by reference, so assigning to them changes what the service
  // answers next.
  std::string url = "https://files.example/v1/fw-update.tar.gz";
  std::int64_t size = 14;
  monitoring.on("/api/v1/partner/firmware/resolve", [&](const std::string&, const std::string&) {
    return Reply{200, nlohmann::json{{"github_url", url}, {"file_size", size}, {"filename", "fw-update.tar.gz"}}.dump()};
  });
  // Returns the status of the POST itself, but waits for a started task to complete first. Without
  // that wait the next call could arrive before the file is in the cache.
  auto download = [&] {
    const auto body = json(call("POST", "/api/v1/firmware/download-local", downloadBody()));
    if (body.value("status", "") == "downloading") {
      const std::string id = body["task_id"];
      EXPECT_TRUE(testsupport::eventually(
          [&] { return json(call("GET", "/api/v1/firmware/download-local/" + id))["status"] == "completed"; }));
    }
    return body.value("status", "");
  };
  // The right name with the wrong content: 13 bytes where the service announces 14.
  std::ofstream(cache->dir() / "fw-update.tar.gz", std::ios::binary) << "put by hand!!";
  EXPECT_EQ(download(), "downloading");
  EXPECT_EQ(download(), "already_cached");
  // The file name stays the same, so a check of the name alone would answer already_cached here.
  url = "https://elsewhere.example/v2/fw-update.tar.gz";
  size = 0;
  EXPECT_EQ(download(), "downloading");
  EXPECT_EQ(downloadsRun.load(), 2);
}

TEST_F(FirmwareHandlersTest, ACachedFileCanBeDeletedUnlessItIsBeingDownloaded) {
  monitoring.on("/api/v1/partner/firmware/resolve", [](const std::string&, const std::string&) {
    return Reply{200, R"({"github_url":"https://files.example/fw-update.tar.gz","file_size":14,"filename":"fw-update.tar.gz"})"};
  });
  // Has to be set before the request, as the background download may reach its check at once.
  gated = true;
  const std::string id = json(call("POST", "/api/v1/firmware/download-local", downloadBody()))["task_id"];
  // Only when the count is 1 is the download known to be in progress, which the 409 below depends
  // on.
  ASSERT_TRUE(testsupport::eventually([&] { return downloadsRun.load() == 1; }));
  expectError(call("DELETE", "/api/v1/firmware/cached/fw-update.tar.gz"), 409, 1, "validation_error",
              "firmware file is being downloaded");
  openGate.set_value();
  // The delete further down succeeds only after the download has let go of the file, so completion
  // is awaited here.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return json(call("GET", "/api/v1/firmware/download-local/" + id))["status"] == "completed"; }));

  // None of these names gets as far as a lookup, or the answer would be a 404. On Windows CON is a
  // device, C: selects a drive, and a trailing dot is dropped, so the last name would mean the
  // cached file itself.
  for (const char* name : {"..", ".index.json", "CON", "C:fw-update.tar.gz", "fw-update.tar.gz."}) {
    expectError(call("DELETE", std::string("/api/v1/firmware/cached/") + name), 400, 2, "binding_error", "invalid file name");
  }
  // Success here also shows that none of the refused names above removed the file.
  const auto deleted = call("DELETE", "/api/v1/firmware/cached/fw-update.tar.gz");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.bodyView(), R"({"status":"deleted","filename":"fw-update.tar.gz"})");
  EXPECT_EQ(call("GET", "/api/v1/firmware/cached").bodyView(), "[]");
  expectError(call("DELETE", "/api/v1/firmware/cached/fw-update.tar.gz"), 404, 3, "not_found", "cached firmware not found");
  // Gone from the cache, it is downloaded when asked for again.
  EXPECT_EQ(json(call("POST", "/api/v1/firmware/download-local", downloadBody()))["status"], "downloading");
  // gated is still true, but the gate was opened earlier and stays open, so this download is not
  // held.
  EXPECT_TRUE(testsupport::eventually([&] { return downloadsRun.load() == 2; }));
}

TEST_F(FirmwareHandlersTest, UnknownTasksAreNotFoundAndAnEmptyCacheListsAsAnEmptyArray) {
  expectError(call("GET", "/api/v1/firmware/download-local/00000000-0000-4000-8000-000000000000"), 404, 3, "not_found",
              "download task not found");
  // A missing folder is an empty cache, not an error.
  fs::remove_all(dir / "cache");
  const auto listed = call("GET", "/api/v1/firmware/cached");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.bodyView(), "[]");
}

TEST_F(FirmwareHandlersTest, AnUnreadableCacheFolderIsAnInternalError) {
  fs::remove_all(dir / "cache");
  // A regular file in the folder's place makes reading the directory fail whatever rights the test
  // runs with, which removing permissions would not do for root.
  std::ofstream(dir / "cache") << "a file where the folder should be";
  const auto res = call("GET", "/api/v1/firmware/cached");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res)["error_code"], "internal_error");
  EXPECT_THAT(json(res)["message"].get<std::string>(), ::testing::StartsWith("failed to list cached firmwares: read cache directory: "));
}

}  // namespace
}  // namespace talvane::web::api
