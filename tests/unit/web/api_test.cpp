// The REST handlers through the router, with a real miner service and settings store.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings_crypto.h"
#include "platform/system.h"
#include "web/api/api_handler.h"
#include "web/api/binding.h"
#include "web/api/result_codes.h"
#include "web/middleware.h"

namespace talvane::web::api {
namespace {
namespace fs = std::filesystem;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("api-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    settings = std::make_unique<SettingsStore>(
        SettingsStoreOptions{.file = dir / "config.cfg", .passphrase = "pass", .defaultMinerPassword = "rovan"},
        SettingsEnvironment{.getenv = [this](const std::string& n) -> std::optional<std::string> {
                              auto it = env.find(n);
                              return it == env.end() ? std::nullopt : std::optional(it->second);
                            },
                            .hostName = [] { return std::string("host"); },
                            .unixNow = [] { return std::int64_t{1}; },
                            .writeFileAtomically = platform::writeFileAtomically});
    env = {{"SCAN_NETWORKS", "127.0.0.1/32"}};
    ASSERT_TRUE(settings->InitializeConfig());
    env.clear();
    asic = std::make_unique<miners::ASICService>(miners::ASICServiceOptions{.http = &http, .settings = settings.get()});
    scans = std::make_unique<miners::ScanManager>(*asic, miners::ScanManagerOptions{.getenv = [](const std::string&) {
                                                    return std::optional<std::string>();
                                                  }});
    handler = std::make_unique<APIHandler>(*asic, nullptr, *settings, APIHandlerOptions{.agentVersion = "1.0.22",
                                                                                         .defaultMinerPassword = "rovan"});
    handler->SetScanManager(scans.get());
    handler->SetGrpcServerOptions({"127.0.0.1:50051", " grpc.example:443 ", ""});
    handler->SetOnGrpcServerChanged([this] { ++reconnects; });
    router.use(crossOriginGuard());
    handler->SetupRoutes(router);
  }
  void TearDown() override {
    handler.reset();
    scans.reset();
    asic.reset();
    fs::remove_all(dir);
  }

  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    Response res;
    router.serve(req, res);
    return res;
  }
  static nlohmann::json json(const Response& res) { return nlohmann::json::parse(res.bodyView()); }

  fs::path dir;
  std::map<std::string, std::string> env;
  net::HttpClient http;
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<miners::ASICService> asic;
  std::unique_ptr<miners::ScanManager> scans;
  std::unique_ptr<APIHandler> handler;
  Router router;
  std::atomic<int> reconnects{0};
};

TEST_F(ApiTest, BindingFailuresAnswer400BindingError) {
  for (const char* body : {"", "not json", "[1]", R"({"scan_interval":"sixty"})", R"({"api_key":7})",
                           R"({"firmware_version_list":[1]})"}) {
    Response res = call("POST", "/api/v1/settings", body);
    EXPECT_EQ(res.status, 400) << body;
    auto j = json(res);
    EXPECT_EQ(j["code"], 2) << body;
    EXPECT_EQ(j["error_code"], "binding_error") << body;
    EXPECT_TRUE(j["message"].is_string() && !j["message"].get<std::string>().empty()) << body;
  }
}

TEST_F(ApiTest, SettingsFieldChecks) {
  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {R"({"scan_interval":59})", 400, "scan_interval must be at least 60"},
      {R"({"scan_networks":"   "})", 400, "scan_networks cannot be empty"},
      {R"({"scan_interval":60})", 200, "Settings updated successfully."},
      {R"({})", 200, "Settings updated successfully."},
      {R"({"scan_networks":"  127.0.0.1/32  "})", 200, "Settings updated successfully."},
  };
  for (const auto& c : cases) {
    Response res = call("POST", "/api/v1/settings", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(json(res)["message"], c.message) << c.body;
  }
  EXPECT_EQ(settings->GetConfig().ScanNetworks, "127.0.0.1/32");
}

TEST_F(ApiTest, SettingsUpdateSavesAndNeverShowsThePassword) {
  Response res = call("POST", "/api/v1/settings", R"({"password":"s3cret","api_key":"k1","firmware_version_list":["9"]})");
  ASSERT_EQ(res.status, 200);
  auto j = json(res);
  EXPECT_EQ(j["settings"]["password"], "");
  EXPECT_EQ(j["settings"]["api_key"], "k1");
  EXPECT_EQ(j["message"], "Settings updated successfully. Network scan triggered.");
  EXPECT_EQ(j["message_code"], "settings_updated");
  EXPECT_EQ(j["status"], "success");
  EXPECT_EQ(j["server_options"], nlohmann::json::parse(R"j([{"id":"auto","label":"Auto (best latency)"},
      {"id":"127.0.0.1:50051","label":"127.0.0.1"},{"id":"grpc.example:443","label":"grpc.example"}])j"));
  EXPECT_EQ(settings->GetConfig().Password, "s3cret");
  EXPECT_EQ(json(call("GET", "/api/v1/settings"))["settings"]["password"], "");

  // The file on disk holds the new record.
  std::ifstream in(dir / "config.cfg", std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto stored = crypto::DecryptSettings(sealed, "pass");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ApiKey, "k1");
  EXPECT_EQ(stored->FirmwareVersionList, std::vector<std::string>{"9"});

  // An empty password stores the default miner password.
  ASSERT_EQ(call("POST", "/api/v1/settings", R"({"password":""})").status, 200);
  EXPECT_EQ(settings->GetConfig().Password, "rovan");
  // The same key again changes nothing and triggers nothing.
  EXPECT_EQ(json(call("POST", "/api/v1/settings", R"({"api_key":"k1"})"))["message"], "Settings updated successfully.");
}

TEST_F(ApiTest, NewScanRangeClearsMinersAndQueuesAForcedScan) {
  asic->AddManagedMAC("AA:BB:CC:00:00:01", "127.0.0.9");
  testing::internal::CaptureStderr();
  Response res = call("POST", "/api/v1/settings", R"({"scan_networks":"127.0.1.0/30"})");
  scans->TriggerIdle();  // a trigger is already waiting: this one is dropped
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json(res)["message"], "Settings updated successfully. Network scan triggered.");
  EXPECT_NE(logged.find("🔄 Scan network range changed from '127.0.0.1/32' to '127.0.1.0/30' - clearing miners lists"),
            std::string::npos);
  EXPECT_NE(logged.find("Scan already queued, skipping duplicate request"), std::string::npos) << logged;
  EXPECT_TRUE(asic->GetManagedMACs().empty());
  EXPECT_EQ(asic->GetIPByMAC("AA:BB:CC:00:00:01"), "");
}

TEST_F(ApiTest, FailedSaveAnswers500AndKeepsTheSettings) {
  fs::remove_all(dir);  // the folder of config.cfg is gone
  Response res = call("POST", "/api/v1/settings", R"({"api_key":"new"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res)["code"], 10);
  EXPECT_EQ(json(res)["error_code"], "settings_save_error");
  EXPECT_TRUE(settings->GetConfig().ApiKey.empty());
  fs::create_directories(dir);
}

TEST_F(ApiTest, ServerChoiceRunsTheReconnectHookOnlyOnChange) {
  struct Case {
    const char* value;
    bool reconnects;
    bool automatic;
  } cases[] = {{"auto", true, true},  // stored "" before: counts as a change to "auto"
               {"auto", false, true},
               {"", false, true},
               {"127.0.0.1:50052", true, false},
               {" 127.0.0.1:50052 ", false, false},
               {"auto", true, true}};
  for (const auto& c : cases) {
    int before = reconnects;
    Response res = call("POST", "/api/v1/settings", nlohmann::json{{"grpc_server", c.value}}.dump());
    ASSERT_EQ(res.status, 200);
    for (int i = 0; i < 200 && reconnects == before && c.reconnects; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(reconnects - before, c.reconnects ? 1 : 0) << c.value;
    auto j = json(res);
    EXPECT_EQ(j["grpc_server_auto"], c.automatic) << c.value;
    if (!c.automatic) EXPECT_EQ(j["active_grpc_server"], "127.0.0.1:50052");
  }
}

TEST_F(ApiTest, ScanStatusAndHealthWithoutCloudLink) {
  auto status = json(call("GET", "/api/v1/scan/status"));
  EXPECT_EQ(status, nlohmann::json::parse(R"({"running":false})"));

  Response health = call("GET", "/api/v1/health");
  EXPECT_EQ(health.status, 503);
  auto h = json(health);
  EXPECT_EQ(h["status"], "warning");
  EXPECT_EQ(h["message"], "Warning!!! StreamManager not initialized");
  EXPECT_EQ(h["message_code"], "health_warning_no_stream");
  EXPECT_EQ(h["version"], "1.0.22");
  EXPECT_EQ(h["node_id"], "host");
  EXPECT_EQ(h["has_new_version"], false);
  EXPECT_TRUE(std::regex_match(h["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")));
}

TEST_F(ApiTest, EmptyMinerListIsNull) {
  Response res = call("GET", "/api/v1/miners");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json(res), nlohmann::json::parse(R"({"miners":null})"));
}

TEST(ResultCodes, MessagesAndBatchSummary) {
  EXPECT_EQ(ResultMessage("error:auth_failed"), "Authorization failed (wrong password or device locked)");
  EXPECT_EQ(ResultMessage("error:something_new"), "error:something_new");

  BatchResult batch;
  batch.add("aa:bb", "success");
  batch.add("CC:DD", "skipped:not_found");
  batch.add("EE:FF", "error:auth_failed");
  EXPECT_EQ(batch.statusWord(), "partial");
  nlohmann::ordered_json body;
  body["message_params"] = toJson(batch.params(true));
  batch.writeResults(body);
  EXPECT_EQ(body.dump(),
            R"j({"message_params":{"success_count":1,"total_count":3,"skipped_count":1,"failed_count":1},)j"
            R"j("results":{"aa:bb":"success","CC:DD":"skipped:not_found","EE:FF":"error:auth_failed"},)j"
            R"j("result_messages":{"aa:bb":"Success","CC:DD":"MAC not found in cache",)j"
            R"j("EE:FF":"Authorization failed (wrong password or device locked)"}})j");

  BatchResult none, all;
  none.add("x", "error:asic_not_found");
  all.add("y", "success");
  EXPECT_EQ(none.statusWord(), "error");
  EXPECT_EQ(all.statusWord(), "success");
  EXPECT_EQ(toJson(all.params(false)).dump(), R"({"success_count":1,"total_count":1})");
  nlohmann::ordered_json empty = nlohmann::ordered_json::object();
  BatchResult{}.writeResults(empty);
  EXPECT_EQ(empty.dump(), "{}");
}

}  // namespace
}  // namespace talvane::web::api
