// The REST handlers through the router, with a real miner service and settings store, and a
// loopback server playing the monitoring service's HTTPS API.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/server_manager.h"
#include "cloud/stream_link.h"
#include "core/settings_crypto.h"
#include "fakes/test_http_server.h"
#include "platform/system.h"
#include "web/api/api_handler.h"
#include "web/api/binding.h"
#include "web/api/result_codes.h"
#include "web/middleware.h"
#include "support/captured_log.h"

namespace talvane::web::api {
namespace {
namespace fs = std::filesystem;
using Reply = talvane::testing::TestHttpServer::Reply;

// The cloud link as the handlers see it, answering what the test sets.
class FakeStreamLink final : public cloud::StreamLink {
 public:
  // The default links argument is a success that holds an empty PartnerLinks, so a test that only
  // cares about the link's health can leave it out. Passing a failed Result instead makes
  // GetPartnerLinksByBuildName answer that error.
  explicit FakeStreamLink(bool healthy, Result<cloud::PartnerLinks> links = cloud::PartnerLinks{})
      : healthy_(healthy), links_(std::move(links)) {}
  Result<std::vector<std::string>> GetFarmASICs() override { return std::vector<std::string>{}; }
  void ReregisterControlStream() override {}
  void ReregisterAllStreams() override {}
  // The answer is fixed when the object is built. A test that wants the other state hands the
  // handler a new FakeStreamLink rather than changing this one.
  bool HasHealthyControlStream() override { return healthy_; }
  Result<cloud::PartnerLinks> GetPartnerLinksByBuildName() override { return links_; }

 private:
  bool healthy_;
  Result<cloud::PartnerLinks> links_;
};

// Fixture that builds a new settings store, miner service, scan manager and handler for each test.
// Requests go straight into the router through call(), without a socket on the agent's side. Only
// the monitoring service is reached over real loopback HTTP, at the address held in `base`. State
// carries over from one request to the next inside a test, which several case tables below depend
// on.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run side by side out of
    // each other's folder. The remove_all that follows clears what an aborted run may have left
    // under the same name.
    dir = fs::temp_directory_path() / ("api-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The store gets its surroundings through these callbacks, so the machine's own environment
    // and host name do not reach the tests. The host name "host" is the node_id that the health
    // answers are later expected to show.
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
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which copes
    // with the pointers that are still null.
    ASSERT_TRUE(settings->InitializeConfig());
    env.clear();
    asic = std::make_unique<miners::ASICService>(miners::ASICServiceOptions{.http = &http, .settings = settings.get()});
    scans = std::make_unique<miners::ScanManager>(*asic, miners::ScanManagerOptions{.getenv = [](const std::string&) {
                                                    return std::optional<std::string>();
                                                  }});
    // Set here to the loopback server's root. The handler's httpsBase callback captures `this` and
    // reads the member whenever it is called, so a test can point `base` elsewhere after the
    // handler has been built.
    base = monitoring.url("");
    handler = std::make_unique<APIHandler>(*asic, nullptr, *settings, options("1.0.22"));
    handler->setScanManager(scans.get());
    // One entry is padded with blanks and one is empty on purpose. The server_options expected
    // further down show the padded one trimmed and the empty one dropped.
    handler->SetGrpcServerOptions({"127.0.0.1:50051", " grpc.example:443 ", ""});
    // The hook may still be on its way when the answer has already come back, so the tests poll
    // this counter for a while, and it is atomic.
    handler->setOnGrpcServerChanged([this] { ++reconnects; });
    // The guard sits in front of the routes here too. Requests made by call() carry no headers, so
    // the POST tests also show that a request without an origin gets through.
    router.use(crossOriginGuard());
    handler->SetupRoutes(router);
  }
  // Teardown runs against the order of construction: the handler was given both scans and asic,
  // and scans was built on asic. Resetting them here also ends the handler while the router and
  // the counter its hook increments still exist; member destruction alone would take those two
  // first. The folder goes last.
  void TearDown() override {
    handler.reset();
    scans.reset();
    asic.reset();
    fs::remove_all(dir);
  }

  // The handlers' options with the monitoring service at `base`.
  APIHandlerOptions options(std::string agentVersion) {
    // The agent version is fixed for the life of a handler, so a test that needs another version
    // builds its own APIHandler from these options. The HTTP client is shared by pointer and
    // belongs to the fixture.
    return {.agentVersion = std::move(agentVersion),
            .defaultMinerPassword = "rovan",
            .http = &http,
            .httpsBase = [this] { return base; }};
  }
  // Writes the build name straight into the store, past the settings endpoint and its checks. It
  // starts from a copy of the current settings, so the other fields stay as they are.
  void setBuildName(const std::string& name) {
    Settings s = settings->GetConfig();
    s.BuildName = name;
    settings->UpdateConfig(s);
  }

  // Splits the target at the first '?': "/api/v1/partner/logos?build_name=unknown" gives the path
  // "/api/v1/partner/logos" and the query "build_name=unknown". Without a '?' find returns npos,
  // so substr takes the whole target as path and the query stays empty. The query is passed on
  // still escaped; decoding is left to the code under test.
  Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request req;
    req.method = method;
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) req.query = target.substr(target.find('?') + 1);
    req.body = body;
    Response res;
    router.serve(req, res);
    return res;
  }
  // The parsed tree owns its data, so it may outlive the response it came from. A body that is not
  // JSON makes parse throw, which fails the calling test.
  static nlohmann::json json(const Response& res) { return nlohmann::json::parse(res.bodyView()); }

  fs::path dir;
  // Environment seen by the settings store. The lookup callback reads it on each call, so a change
  // here takes effect at the next lookup.
  std::map<std::string, std::string> env;
  talvane::testing::TestHttpServer monitoring;
  std::string base;  // the monitoring service's HTTPS base as the handlers get it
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
                           R"({"firmware_version_list":[1]})",
                           // text that is not UTF-8 (Latin-1 here) is not JSON either
                           "{\"password\":\"p\xe4ss\"}", "{\"node_id\":\"n\xff\"}",
                           R"({"node_id":"half a surrogate \ud800"})"}) {
    Response res = call("POST", "/api/v1/settings", body);
    EXPECT_EQ(res.status, 400) << body;
    auto j = json(res);
    EXPECT_EQ(j["code"], 2) << body;
    EXPECT_EQ(j["error_code"], "binding_error") << body;
    // Only the presence of a message is checked, because the table mixes quite different failures.
    // The code and the error name are the fixed part of the contract.
    EXPECT_TRUE(j["message"].is_string() && !j["message"].get<std::string>().empty()) << body;
  }
}

// The cases run one after another on the same store, so the accepted ones add up. The checks after
// the loop look at the state that the whole sequence leaves behind.
TEST_F(ApiTest, SettingsFieldChecks) {
  constexpr const char* kKeyRefusal =
      "api_key may hold printable ASCII characters only (no tabs, line breaks or other control characters)";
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
      // a range the sweep would skip is refused with the sweep's reason, alone or in a list
      {R"({"scan_networks":"10.0.0.0/8"})", 400, "CIDR too large (>65536 addresses): 10.0.0.0/8"},
      {R"({"scan_networks":"127.0.1.0/30, 10.0.0.0/8"})", 400, "CIDR too large (>65536 addresses): 10.0.0.0/8"},
      {R"({"scan_networks":"127.0.1.0/30,1.2.3.4-5-6"})", 400,
       "invalid range format: 1.2.3.4-5-6 (expected format: 192.168.0.1-255)"},
      {R"({"scan_networks":" , ,"})", 400, "no valid IP addresses to scan"},
      // the key goes into the metadata of every call to the monitoring service
      {R"({"api_key":"key\t1"})", 400, kKeyRefusal},
      {R"({"api_key":"key-1\n"})", 400, kKeyRefusal},
      {R"({"api_key":"key-1\r\n"})", 400, kKeyRefusal},
      {R"({"api_key":"k\u0000ey"})", 400, kKeyRefusal},
      {R"({"api_key":"schl\u00fcssel"})", 400, kKeyRefusal},
      {R"({"api_key":"key\t1","scan_interval":120})", 400, kKeyRefusal},
  };
  for (const auto& c : cases) {
    Response res = call("POST", "/api/v1/settings", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(json(res)["message"], c.message) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(json(res)["code"], 2) << c.body;
      EXPECT_EQ(json(res)["error_code"], "binding_error") << c.body;
    }
  }
  // nothing refused was stored, nor anything sent with it
  EXPECT_EQ(settings->GetConfig().ScanNetworks, "127.0.0.1/32");
  EXPECT_EQ(settings->GetConfig().ApiKey, "");
  // The last row sends an interval of 120 next to a bad key. A handler that stored fields as it
  // went would leave 120 here instead of the 60 accepted earlier.
  EXPECT_EQ(settings->GetConfig().ScanInterval, 60);
}

TEST_F(ApiTest, SettingsUpdateSavesAndNeverShowsThePassword) {
  Response res = call("POST", "/api/v1/settings", R"({"password":"s3cret","api_key":"k1","firmware_version_list":["9"]})");
  ASSERT_EQ(res.status, 200);
  auto j = json(res);
  EXPECT_EQ(j["settings"]["password"], "");
  EXPECT_EQ(j["settings"]["api_key"], "••••");  // too short to show any of it
  EXPECT_EQ(j["api_key_set"], true);
  // The scan sentence comes from the changed api_key. The last check of this test sends the same
  // key again and gets the short message without it.
  EXPECT_EQ(j["message"], "Settings updated successfully. Network scan triggered.");
  EXPECT_EQ(j["message_code"], "settings_updated");
  EXPECT_EQ(j["status"], "success");
  // "auto" comes first, followed by the configured endpoints in their given order. The id keeps
  // host and port, while the label shows the host alone.
  EXPECT_EQ(j["server_options"], nlohmann::json::parse(R"j([{"id":"auto","label":"Auto (best latency)"},
      {"id":"127.0.0.1:50051","label":"127.0.0.1"},{"id":"grpc.example:443","label":"grpc.example"}])j"));
  // The blank password in the answer is only how it is shown; the store holds the real value.
  EXPECT_EQ(settings->GetConfig().Password, "s3cret");
  EXPECT_EQ(json(call("GET", "/api/v1/settings"))["settings"]["password"], "");

  // The file on disk holds the new record.
  std::ifstream in(dir / "config.cfg", std::ios::binary);
  // The extra parentheres around the first iterator keep this line from being parsed as a function
  // declaration. The stream is opened in binary mode so the sealed bytes arrive unchanged.
  std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Decrypts with the passphrase SetUp gave the store. Reading the file back on its own proves
  // that the save reached the disk and not just the copy in memory.
  auto stored = crypto::DecryptSettings(sealed, "pass");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ApiKey, "k1");
  EXPECT_EQ(stored->FirmwareVersionList, std::vector<std::string>{"9"});

  // An empty password stores the default miner password.
  ASSERT_EQ(call("POST", "/api/v1/settings", R"({"password":""})").status, 200);
  // "rovan" is the default miner password passed in SetUp, so an empty password means "back to the
  // default" and is not stored as empty.
  EXPECT_EQ(settings->GetConfig().Password, "rovan");
  // The same key again changes nothing and triggers nothing.
  EXPECT_EQ(json(call("POST", "/api/v1/settings", R"({"api_key":"k1"})"))["message"], "Settings updated successfully.");
}

// The key never leaves in clear: the answers show it masked, the log never shows it, and the
// masked value sent back (as a settings page does with the fields it did not touch) keeps it.
TEST_F(ApiTest, SettingsShowTheKeyMaskedAndTheMaskKeepsIt) {
  const std::string key = "ak_live_7f3a9c21d4e8b6f0";
  auto j = json(call("GET", "/api/v1/settings"));
  EXPECT_EQ(j["settings"]["api_key"], "");
  EXPECT_EQ(j["api_key_set"], false);

  // Capturing starts before the first request that carries the key and is read only after the last
  // case, so the log check at the end covers the whole exchange.
  talvane::testsupport::captureLog();
  Response set = call("POST", "/api/v1/settings", nlohmann::json{{"api_key", key}, {"password", "m1ner-pw"}}.dump());
  ASSERT_EQ(set.status, 200) << set.bodyView();
  // The mask is four bullets followed by the last four characters of the key, here b6f0. A
  // two-character key such as the "k1" of the test above shows the bullets alone.
  const std::string masked = "••••b6f0";
  for (const auto& answer : {json(set), json(call("GET", "/api/v1/settings"))}) {
    EXPECT_EQ(answer["settings"]["api_key"], masked);
    EXPECT_EQ(answer["api_key_set"], true);
    EXPECT_EQ(answer.dump().find(key), std::string::npos) << answer.dump();
    EXPECT_EQ(answer.dump().find("m1ner-pw"), std::string::npos) << answer.dump();
  }

  // Each case starts from the key the previous one left, so the order matters: the first two keep
  // the original, the third replaces it and the fourth clears it. The second row shows that a mask
  // is known by its form and not by matching the stored key; otherwise "••••zzzz" would be saved
  // as the new key.
  struct Case {
    const char* name;
    nlohmann::json body;
    std::string storedKey;
    const char* message;
  } cases[] = {
      {"the mask sent back", {{"api_key", masked}, {"node_id", "rig-7"}}, key, "Settings updated successfully."},
      {"another mask (a page opened before the key changed)", {{"api_key", "••••zzzz"}}, key,
       "Settings updated successfully."},
      {"a new key", {{"api_key", "ak_live_0000111122223333"}}, "ak_live_0000111122223333",
       "Settings updated successfully. Network scan triggered."},
      {"an empty key clears it", {{"api_key", ""}}, "", "Settings updated successfully. Network scan triggered."},
  };
  for (const auto& c : cases) {
    Response res = call("POST", "/api/v1/settings", c.body.dump());
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.bodyView();
    EXPECT_EQ(settings->GetConfig().ApiKey, c.storedKey) << c.name;
    EXPECT_EQ(json(res)["message"], c.message) << c.name;
    EXPECT_EQ(json(res)["api_key_set"], !c.storedKey.empty()) << c.name;
  }
  // The node_id travelled in the same request as the mask, so a mask leaves the key alone without
  // holding back the other fields.
  EXPECT_EQ(settings->GetConfig().NodeID, "rig-7");
  const std::string logged = talvane::testsupport::capturedLog();
  for (const char* secret : {"ak_live_7f3a9c21d4e8b6f0", "ak_live_0000111122223333", "m1ner-pw"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " logged:\n" << logged;
}

// Settings the agent could not use are refused whole: nothing stored, no endpoint change, no
// reconnection.
TEST_F(ApiTest, SettingsThatCannotWorkAreRefused) {
  // The measurement is faked as five good dials at 5 ms, so the single candidate can be picked
  // without any network traffic.
  cloud::ServerManager servers({"127.0.0.1:50051"}, {.measure = [](const Context&, const std::string&) {
                                                       return cloud::serverpick::Measurement{.medianMS = 5, .dialsOK = 5};
                                                     }});
  ASSERT_TRUE(servers.InitialPick(Context::background()));
  int changes = 0;
  // Registered after the initial pick, so the counter covers only changes made by the requests
  // below.
  servers.SetOnChange([&](const std::string&) { ++changes; });
  handler->setServerManager(&servers);
  // A snapshot of the whole record. Comparing it after the loop catches any field that slipped
  // into the store, not just the two under test.
  const Settings before = settings->GetConfig();
  constexpr const char* kServer = "grpc_server must be \"auto\", empty or host:port with a port from 1 to 65535";
  constexpr const char* kBins = "firmware_bins_url must be an http or https URL with a host";
  // The server rows cover ports outside 1 to 65535 (0 and 70000), an empty port, a missing host, a
  // URL scheme and a blank inside the name. The URL rows cover a wrong or missing scheme, an empty
  // value, a missing host, a blank and port 99999. JSON objects here are sorted by key, so the
  // last two rows really send a good field before the bad one and a bad one before the good.
  struct Case {
    nlohmann::json body;
    const char* message;
  } cases[] = {
      {{{"grpc_server", "nonsense"}}, kServer},
      {{{"grpc_server", "monitor.example:0"}}, kServer},
      {{{"grpc_server", "monitor.example:70000"}}, kServer},
      {{{"grpc_server", "monitor.example:"}}, kServer},
      {{{"grpc_server", ":443"}}, kServer},
      {{{"grpc_server", "http://monitor.example:443"}}, kServer},
      {{{"grpc_server", "mon itor:443"}}, kServer},
      {{{"firmware_bins_url", "ftp://files.example/bins"}}, kBins},
      {{{"firmware_bins_url", "files.example/bins"}}, kBins},
      {{{"firmware_bins_url", ""}}, kBins},
      {{{"firmware_bins_url", "https://"}}, kBins},
      {{{"firmware_bins_url", "https://files.example/a b"}}, kBins},
      {{{"firmware_bins_url", "https://files.example:99999/bins"}}, kBins},
      // a valid field does not carry a refused one through, whichever comes first
      {{{"api_key", "fresh-key-123456"}, {"grpc_server", "nonsense"}, {"scan_interval", 120}}, kServer},
      {{{"grpc_server", "127.0.0.1:50099"}, {"firmware_bins_url", "javascript:alert(1)"}}, kBins},
  };
  for (const auto& c : cases) {
    Response res = call("POST", "/api/v1/settings", c.body.dump());
    EXPECT_EQ(res.status, 400) << c.body.dump();
    auto j = json(res);
    // These values bind correctly but fail on their meaning, so they answer code 1 with
    // validation_error, unlike the code 2 with binding_error of the field checks above.
    EXPECT_EQ(j["code"], 1) << c.body.dump();
    EXPECT_EQ(j["error_code"], "validation_error") << c.body.dump();
    EXPECT_EQ(j["message"], c.message) << c.body.dump();
  }
  EXPECT_EQ(settings->GetConfig(), before);
  EXPECT_FALSE(servers.IsManualOverride());
  EXPECT_EQ(servers.GetBestAddr(), "127.0.0.1:50051");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(reconnects, 0);

  // What works is still taken, as the same fields always were.
  struct Accepted {
    nlohmann::json body;
    std::string grpcServer;
    std::string binsURL;
  } accepted[] = {
      {{{"grpc_server", " monitor.example:443 "}}, "monitor.example:443", before.FirmwareBinsURL},
      {{{"grpc_server", "[::1]:50051"}}, "[::1]:50051", before.FirmwareBinsURL},
      {{{"grpc_server", "10.0.0.5:65535"}, {"firmware_bins_url", "HTTP://files.example:8080/bins?v=1"}}, "10.0.0.5:65535",
       "HTTP://files.example:8080/bins?v=1"},
      {{{"grpc_server", "auto"}, {"firmware_bins_url", "https://user@files.example/bins"}}, "auto",
       "https://user@files.example/bins"},
      {{{"grpc_server", ""}}, "auto", "https://user@files.example/bins"},
  };
  for (const auto& c : accepted) {
    Response res = call("POST", "/api/v1/settings", c.body.dump());
    EXPECT_EQ(res.status, 200) << c.body.dump() << " " << res.bodyView();
    EXPECT_EQ(settings->GetConfig().GrpcServer, c.grpcServer) << c.body.dump();
    EXPECT_EQ(settings->GetConfig().FirmwareBinsURL, c.binsURL) << c.body.dump();
  }
}

// A key that would go out unencrypted past the machine is said in the health answer.
TEST_F(ApiTest, HealthSaysWhenTheKeyGoesOutWithoutTLS) {
  cloud::ServerManager servers({"127.0.0.1:50051"}, {.measure = [](const Context&, const std::string&) {
                                                       return cloud::serverpick::Measurement{.medianMS = 5, .dialsOK = 5};
                                                     }});
  ASSERT_TRUE(servers.InitialPick(Context::background()));
  handler->setServerManager(&servers);
  // The link is reported as healthy, so the warning about the key is checked by itself, apart from
  // the disconnected state.
  handler->setStreamManager(std::make_shared<FakeStreamLink>(true));
  // The flag needs both a stored key and an endpoint that is neither loopback nor TLS. The two
  // monitor.example rows differ only in the port: 443 counts as TLS and 50051 does not. The row
  // with 127.evil.example would fail if loopback were decided by the prefix "127.".
  struct Case {
    const char* endpoint;  // "" : the measured one
    const char* key;
    bool inClear;
  } cases[] = {
      {"", "k-123456789", false},                      // loopback
      {"localhost:50051", "k-123456789", false},
      {"monitor.example:443", "k-123456789", false},   // TLS
      {"10.0.0.5:50051", "k-123456789", true},
      {"monitor.example:50051", "k-123456789", true},
      {"127.evil.example:50051", "k-123456789", true}, // a name, not a loopback address
      {"10.0.0.5:50051", "", false},                   // no key, nothing secret goes out
  };
  for (const auto& c : cases) {
    if (*c.endpoint == '\0') servers.ClearManualOverride();
    else servers.SetManualOverride(c.endpoint);
    Settings s = settings->GetConfig();
    s.ApiKey = c.key;
    settings->UpdateConfig(s);
    auto h = json(call("GET", "/api/v1/health"));
    // The default of false makes a missing field count as "not in clear". link_warning is held to
    // more: it has to be absent when there is nothing to warn about.
    EXPECT_EQ(h.value("api_key_in_clear", false), c.inClear) << c.endpoint;
    if (c.inClear) {
      EXPECT_EQ(h["link_warning"], std::string("The API key is sent without TLS to ") + c.endpoint) << c.endpoint;
    } else {
      EXPECT_FALSE(h.contains("link_warning")) << c.endpoint;
    }
  }
}

TEST_F(ApiTest, NewScanRangeClearsMinersAndQueuesAForcedScan) {
  // Puts one miner into the service first, so that the clearing can be observed in both the
  // managed list and the lookup by MAC.
  asic->AddManagedMAC("AA:BB:CC:00:00:01", "127.0.0.9");
  talvane::testsupport::captureLog();
  Response res = call("POST", "/api/v1/settings", R"({"scan_networks":"127.0.1.0/30"})");
  scans->TriggerIdle();  // a trigger is already waiting: this one is dropped
  std::string logged = talvane::testsupport::capturedLog();
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json(res)["message"], "Settings updated successfully. Network scan triggered.");
  EXPECT_NE(logged.find("🔄 Scan network range changed from '127.0.0.1/32' to '127.0.1.0/30' - clearing miners lists"),
            std::string::npos);
  // The duplicate message can appear only if the request had already queued a trigger that is
  // still waiting, so the dropped TriggerIdle call serves as proof of the scan.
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
  // The settings in memory must not run ahead of the file: after a failed save the old empty key
  // is still in force.
  EXPECT_TRUE(settings->GetConfig().ApiKey.empty());
  fs::create_directories(dir);
}

TEST_F(ApiTest, ServerChoiceRunsTheReconnectHookOnlyOnChange) {
  // Each value is compared with what the previous row stored, so the order of the rows is part of
  // the test. An empty value means "auto" and surrounding blanks are trimmed, so neither row
  // counts as a change. No ServerManager is set here, so the answers rest on the stored setting.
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
    // Waits up to 200 × 5 ms, about one second, for the hook and stops as soon as the counter
    // moves. For rows that expect no call the condition is false at once, so they cost no time.
    for (int i = 0; i < 200 && reconnects == before && c.reconnects; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(reconnects - before, c.reconnects ? 1 : 0) << c.value;
    auto j = json(res);
    EXPECT_EQ(j["grpc_server_auto"], c.automatic) << c.value;
    // The active server is checked only for a manual choice, where it is the stored address. Both
    // manual rows of the table use the same one.
    if (!c.automatic) { EXPECT_EQ(j["active_grpc_server"], "127.0.0.1:50052"); }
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
  // No node id has been stored, so the host name from SetUp stands in for it.
  EXPECT_EQ(h["node_id"], "host");
  EXPECT_EQ(h["has_new_version"], false);
  // The time itself varies, so only its shape is checked: date and time joined by T, an optional
  // fraction, then Z or a numeric offset.
  EXPECT_TRUE(std::regex_match(h["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")));
}

// The endpoint choice as the ServerManager holds it: the settings apply the override through
// it, inside the request and before the save, and the answers report its state.
TEST_F(ApiTest, ServerChoiceGoesThroughTheServerManager) {
  const std::vector<std::string> candidates{"127.0.0.1:50051", "127.0.0.1:50052"};
  cloud::ServerManager servers(candidates, {.measure = [](const Context&, const std::string& addr) {
                                              return cloud::serverpick::Measurement{
                                                  .medianMS = addr == "127.0.0.1:50051" ? 42 : 80, .dialsOK = 5};
                                            }});
  ASSERT_TRUE(servers.InitialPick(Context::background()));
  std::vector<std::string> changes;  // the change callback: new endpoint and the stored value at that moment
  servers.SetOnChange([&](const std::string& addr) { changes.push_back(addr + " while stored " + settings->GetConfig().GrpcServer); });
  handler->setServerManager(&servers);

  // Two separate effects are tracked: `changes` lists the manager's endpoint callbacks and
  // `reconnects` says whether the handler's hook runs. The first row tells them apart, since the
  // stored text changes from "" to "auto" while the endpoint stays the same.
  struct Case {
    const char* value;
    bool automatic;
    std::string active;
    std::vector<std::string> changes;
    bool reconnects;
  } cases[] = {
      {"auto", true, "127.0.0.1:50051", {}, true},  // stored "" before: the hook runs, no override to clear
      {"auto", true, "127.0.0.1:50051", {}, false},
      {"127.0.0.1:50099", false, "127.0.0.1:50099", {"127.0.0.1:50099 while stored auto"}, true},
      {" 127.0.0.1:50099 ", false, "127.0.0.1:50099", {}, false},
      {"", true, "127.0.0.1:50051", {"127.0.0.1:50051 while stored 127.0.0.1:50099"}, true},
  };
  for (const auto& c : cases) {
    changes.clear();
    const int before = reconnects;
    Response res = call("POST", "/api/v1/settings", nlohmann::json{{"grpc_server", c.value}}.dump());
    ASSERT_EQ(res.status, 200) << c.value;
    EXPECT_EQ(changes, c.changes) << c.value;  // already called when the answer is there
    EXPECT_EQ(servers.IsManualOverride(), !c.automatic) << c.value;
    // The manager's callback has already been checked without waiting. The reconnect hook may come
    // later and gets up to 400 × 5 ms, about two seconds.
    for (int i = 0; i < 400 && reconnects == before && c.reconnects; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(reconnects - before, c.reconnects ? 1 : 0) << c.value;
    auto j = json(res);
    EXPECT_EQ(j["grpc_server_auto"], c.automatic) << c.value;
    EXPECT_EQ(j["active_grpc_server"], c.active) << c.value;
    EXPECT_EQ(j["grpc_server_median_ms"], 42) << c.value;
    EXPECT_EQ(j["settings"]["grpc_server"], c.automatic ? "auto" : c.active) << c.value;
  }

  // The answer shows the manager's state even where the stored value says otherwise.
  servers.SetManualOverride("127.0.0.1:50052");
  // The override was just set on the manager directly, so the store still says "auto". The answer
  // has to follow the manager in its three endpoint fields.
  auto j = json(call("GET", "/api/v1/settings"));
  EXPECT_EQ(settings->GetConfig().GrpcServer, "auto");
  EXPECT_EQ(j["grpc_server_auto"], false);
  EXPECT_EQ(j["settings"]["grpc_server"], "127.0.0.1:50052");
  EXPECT_EQ(j["active_grpc_server"], "127.0.0.1:50052");
}

TEST_F(ApiTest, ServerManagerWithoutAPickOmitsMedianAndActiveServer) {
  cloud::ServerManager servers({"127.0.0.1:50051"}, {.measure = [](const Context&, const std::string&) {
                                                       return cloud::serverpick::Measurement{};
                                                     }});
  // InitialPick is deliberately not called, so the manager has no endpoint yet. The two fields are
  // then left out, rather than sent as zero or an empty text that a client could take for a real
  // value.
  handler->setServerManager(&servers);
  auto j = json(call("GET", "/api/v1/settings"));
  EXPECT_EQ(j["grpc_server_auto"], true);
  EXPECT_FALSE(j.contains("grpc_server_median_ms"));
  EXPECT_FALSE(j.contains("active_grpc_server"));
  EXPECT_EQ(j["settings"]["grpc_server"], "auto");
}

TEST_F(ApiTest, HealthFollowsTheCloudLinkAndReportsUpdates) {
  // Guards versionReply and asked, which the loopback server's callback uses while the test
  // changes and reads them between requests.
  std::mutex mu;
  Reply versionReply;
  std::vector<std::string> asked;
  monitoring.on("/api/v1/agent/version", [&](const std::string&, const std::string& target) {
    std::lock_guard lock(mu);
    asked.push_back(target);
    return versionReply;
  });
  const std::string downloadURL = base + "/api/v1/agent/download?build_name=zelmar&os=windows";
  enum class Link { None, Healthy, Disconnected };
  // `asks` tells whether the version service is contacted at all. A development build still asks
  // but reports no update, while a missing build name or a link that is not healthy skips the
  // request. A wrong status, a version that is not text or a body that is not JSON leaves the
  // agent healthy with no update.
  struct Case {
    const char* name;
    const char* agentVersion;
    Link link;
    Reply service;
    int status;
    const char* message;
    const char* messageCode;
    const char* newVersion;  // "" when no update is reported
    bool asks = true;
    const char* buildName = "zelmar";
  } cases[] = {
      {"update", "1.0.22", Link::Healthy, {200, R"({"version":"1.0.23"})"}, 200, "OK", "health_ok", "1.0.23"},
      {"development build", "dev", Link::Healthy, {200, R"({"version":"1.0.23"})"}, 200, "OK", "health_ok", ""},
      {"up to date", "1.0.23", Link::Healthy, {200, R"({"version":"1.0.23"})"}, 200, "OK", "health_ok", ""},
      {"service error", "1.0.22", Link::Healthy, {500, R"({"version":"1.0.23"})"}, 200, "OK", "health_ok", ""},
      {"version not text", "1.0.22", Link::Healthy, {200, R"({"version":123})"}, 200, "OK", "health_ok", ""},
      {"not JSON", "1.0.22", Link::Healthy, {200, "version 1.0.23"}, 200, "OK", "health_ok", ""},
      {"no build name", "1.0.22", Link::Healthy, {200, R"({"version":"1.0.23"})"}, 200, "OK", "health_ok", "", false, ""},
      {"disconnected", "1.0.22", Link::Disconnected, {200, R"({"version":"1.0.23"})"}, 503,
       "Warning!!! Agent not connected to host", "health_warning_disconnected", "", false},
      {"no stream manager", "1.0.22", Link::None, {200, R"({"version":"1.0.23"})"}, 503,
       "Warning!!! StreamManager not initialized", "health_warning_no_stream", "", false},
  };
  for (const auto& c : cases) {
    {
      // The lock ends with this block, before GetHealth runs. Holding it longer would block the
      // server's callback, which needs the same mutex to answer.
      std::lock_guard lock(mu);
      versionReply = c.service;
      asked.clear();
    }
    setBuildName(c.buildName);
    // Every case gets its own handler, because the agent version is set at construction and a link
    // from an earlier case must not remain. GetHealth is called directly, since the routes belong
    // to the fixture's handler.
    APIHandler health(*asic, nullptr, *settings, options(c.agentVersion));
    if (c.link != Link::None) health.setStreamManager(std::make_shared<FakeStreamLink>(c.link == Link::Healthy));
    Request req;
    Response res;
    talvane::testsupport::captureLog();
    health.GetHealth(req, res);
    EXPECT_EQ(talvane::testsupport::capturedLog(), "") << c.name << ": only transport failures are logged";

    EXPECT_EQ(res.status, c.status) << c.name;
    auto h = json(res);
    EXPECT_EQ(h["status"], c.status == 200 ? "healthy" : "warning") << c.name;
    EXPECT_EQ(h["message"], c.message) << c.name;
    EXPECT_EQ(h["message_code"], c.messageCode) << c.name;
    EXPECT_EQ(h["version"], c.agentVersion) << c.name;
    EXPECT_EQ(h["node_id"], "host") << c.name;
    const bool update = *c.newVersion != '\0';
    EXPECT_EQ(h["has_new_version"], update) << c.name;
    EXPECT_EQ(h["new_version"], c.newVersion) << c.name;
    EXPECT_EQ(h["download_url"], update ? downloadURL : "") << c.name;
    std::lock_guard lock(mu);
    // Compares the full list of requests, so a second query in one health call would fail as well
    // as a missing one.
    EXPECT_EQ(asked, c.asks ? std::vector<std::string>{"/api/v1/agent/version?build_name=zelmar"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST_F(ApiTest, HealthLogsAFailedVersionFetchAndStaysHealthy) {
  setBuildName("zelmar");
  // The handler from SetUp picks up this new base, because it asks for the address at the time of
  // the call. A failed version fetch is only logged and does not turn the health answer into a
  // warning.
  base = monitoring.url("/close");  // the connection ends without an answer
  handler->setStreamManager(std::make_shared<FakeStreamLink>(true));
  talvane::testsupport::captureLog();
  Response res = call("GET", "/api/v1/health");
  const std::string logged = talvane::testsupport::capturedLog();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json(res)["has_new_version"], false);
  EXPECT_NE(logged.find("[Health] agent version fetch: "), std::string::npos) << logged;
}

TEST_F(ApiTest, PartnerLinksAnswerByTheLinksErrorText) {
  // The optional and the Result inside it stand for different failures: nullopt means that no link
  // is set, a failed Result that the link answered with an error. The three failed Results differ
  // only in their text, yet lead to 400, 404 and 500. The 404 answer replaces the text with a
  // fixed message, while the other two pass it on.
  struct Case {
    const char* name;
    std::optional<Result<cloud::PartnerLinks>> links;  // nullopt: no stream manager
    int status;
    const char* body;
  } cases[] = {
      {"found", cloud::PartnerLinks{"https://zelmar.example", "https://zelmar.example/help"}, 200,
       R"({"official_site_url":"https://zelmar.example","support_url":"https://zelmar.example/help"})"},
      {"found without links", cloud::PartnerLinks{}, 200, R"({"official_site_url":"","support_url":""})"},
      {"no build name", fail("build_name is not configured"), 400,
       R"({"code":4,"error_code":"config_error","message":"build_name is not configured"})"},
      {"not found", fail("Partner Links Not Found: no such partner"), 404,
       R"({"code":3,"error_code":"not_found","message":"partner links"})"},
      {"call failed", fail("gRPC GetPartnerLinksByBuildName failed: connection refused"), 500,
       R"({"code":6,"error_code":"external_api_error","message":"gRPC GetPartnerLinksByBuildName failed: connection refused"})"},
      {"no stream manager", std::nullopt, 500,
       R"({"code":5,"error_code":"service_not_ready","message":"stream manager is not initialized"})"},
  };
  for (const auto& c : cases) {
    // The null branch becomes an empty shared_ptr, which also removes the link that the previous
    // case had set.
    handler->setStreamManager(c.links ? std::make_shared<FakeStreamLink>(true, *c.links) : nullptr);
    Response res = call("GET", "/api/v1/partner/links");
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(json(res), nlohmann::json::parse(c.body)) << c.name;
  }
}

TEST_F(ApiTest, PartnerLogosRelayTheMonitoringService) {
  // The blank after the comma matters. Parsing the answer and writing it out again would drop it,
  // so the byte comparison below proves that the body is relayed untouched.
  const std::string logos = R"({"light_logo_url":"https://cdn.example/l.png", "dark_logo_url":"https://cdn.example/d.png"})";
  std::mutex mu;
  std::vector<std::string> asked;
  // The return type is spelled out because the braced lists returned below could not be deduced.
  // Replies are chosen by the end of the raw target, which is still escaped.
  monitoring.on("/api/v1/partner/logos", [&](const std::string&, const std::string& target) -> Reply {
    {
      std::lock_guard lock(mu);
      asked.push_back(target);
    }
    if (target.ends_with("=unknown")) return {404, "no logos for unknown", "text/plain"};
    if (target.ends_with("=broken")) return {502, R"({"error":"upstream"})"};
    return {200, logos};
  });
  // Kept apart from `base`, which the loop overwrites for every case.
  const std::string root = monitoring.url("");
  // In the first row "my+build%26co" decodes to "my build&co" and has to be escaped again on the
  // way out, or the & would start a new parameter. In the second, "+%20" decodes to two blanks,
  // which counts as no name, so the stored one is used. A trailing slash on the base must not
  // produce a double slash.
  struct Case {
    const char* name;
    const char* target;
    std::string base;
    const char* buildName;  // stored setting
    int status;
    std::string body;         // exact bytes for 200, else the error message (or its start)
    // Also empty for the /close and /truncated bases, because requests under those paths do not
    // reach the callback registered above.
    const char* asked;        // what the service saw; "" for no request
  } cases[] = {
      {"name from the query, escaped", "/api/v1/partner/logos?build_name=my+build%26co", root, "zelmar", 200, logos,
       "/api/v1/partner/logos?build_name=my+build%26co"},
      {"blank query name", "/api/v1/partner/logos?build_name=+%20", root, "zelmar", 200, logos,
       "/api/v1/partner/logos?build_name=zelmar"},
      {"base with a trailing slash", "/api/v1/partner/logos", root + "/", "zelmar", 200, logos,
       "/api/v1/partner/logos?build_name=zelmar"},
      {"upstream 404", "/api/v1/partner/logos?build_name=unknown", root, "zelmar", 404, "no logos for unknown",
       "/api/v1/partner/logos?build_name=unknown"},
      {"upstream 502", "/api/v1/partner/logos?build_name=broken", root, "zelmar", 502, R"({"error":"upstream"})",
       "/api/v1/partner/logos?build_name=broken"},
      {"no build name anywhere", "/api/v1/partner/logos", root, "", 400, "build_name is not configured", ""},
      {"no answer", "/api/v1/partner/logos", monitoring.url("/close"), "zelmar", 500,
       "failed to fetch partner logos: ", ""},
      {"answer cut short", "/api/v1/partner/logos", monitoring.url("/truncated"), "zelmar", 500,
       "failed to read response: ", ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      asked.clear();
    }
    base = c.base;
    setBuildName(c.buildName);
    Response res = call("GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(res.bodyView(), c.body) << c.name;
      EXPECT_EQ(res.header("Content-Type"), "application/json") << c.name;
    } else {
      auto j = json(res);
      EXPECT_EQ(j["code"], c.status == 400 ? 4 : 6) << c.name;
      EXPECT_EQ(j["error_code"], c.status == 400 ? "config_error" : "external_api_error") << c.name;
      // For a 500 only the start is compared, because the rest describes the transport failure and
      // can vary. The other errors are compared in full just below.
      EXPECT_TRUE(j["message"].get<std::string>().starts_with(c.body)) << c.name << ": " << j["message"];
      if (c.status != 500) {
        EXPECT_EQ(j["message"], c.body) << c.name;
      }
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, *c.asked ? std::vector<std::string>{c.asked} : std::vector<std::string>{}) << c.name;
  }
}

TEST_F(ApiTest, EmptyMinerListIsNull) {
  Response res = call("GET", "/api/v1/miners");
  EXPECT_EQ(res.status, 200);
  // An empty list is sent as null and not as [], so clients have to accept both null and an array
  // in this field.
  EXPECT_EQ(json(res), nlohmann::json::parse(R"({"miners":null})"));
}

TEST(ResultCodes, MessagesAndBatchSummary) {
  EXPECT_EQ(ResultMessage("error:auth_failed"), "Authorization failed (wrong password or device locked)");
  // A code without a known text comes back unchanged, so a new one still shows up in the answer.
  EXPECT_EQ(ResultMessage("error:something_new"), "error:something_new");

  // One result of each kind: the part before the colon decides whether an entry counts as skipped
  // or failed. That makes 1 success, 1 skipped and 1 failed out of 3, and the mix gives "partial".
  BatchResult batch;
  batch.add("aa:bb", "success");
  batch.add("CC:DD", "skipped:not_found");
  batch.add("EE:FF", "error:auth_failed");
  EXPECT_EQ(batch.statusWord(), "partial");
  // ordered_json keeps the order of insertion, which the comparison of the dumped text relies on.
  // Plain json would sort the keys.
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
  // With false the skipped and failed counts are left out; with true, as in the mixed batch above,
  // they are included.
  EXPECT_EQ(toJson(all.params(false)).dump(), R"({"success_count":1,"total_count":1})");
  // Starts as an explicit object because a default-constructed value is null and would dump as
  // "null". The empty batch must add neither results nor result_messages.
  nlohmann::ordered_json empty = nlohmann::ordered_json::object();
  BatchResult{}.writeResults(empty);
  EXPECT_EQ(empty.dump(), "{}");
}

}  // namespace
}  // namespace talvane::web::api
