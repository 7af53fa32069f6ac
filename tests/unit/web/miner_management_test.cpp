// The set-key, delete-key and remove endpoints through the router, with a real miner service
// and farm manager and simulated miners on 127.61.30.x port 80.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "fakes/miner_farm.h"
#include "miners/farm_manager.h"
#include "net/http_client.h"
#include "support/captured_log.h"
#include "web/api/api_handler.h"
#include "web/router.h"

namespace talvane::web::api {
namespace {

using ::testing::HasSubstr;
using ojson = nlohmann::ordered_json;

// The table of masked keys below spells out the ending of this text, so the two must change
// together.
constexpr const char* kAgentKey = "agent-handler-key-61";
constexpr const char* kPassword = "rovan";

// An ordered_json object keeps its keys as they were written, so comparing this list also checks
// the order of the fields.
std::vector<std::string> keysOf(const ojson& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// "02:61:..." as a request may also write it: "02_61_...", lower case.
std::string underscoredLower(std::string mac) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold. "02:AB" becomes "02_ab".
  for (auto& ch : mac) ch = ch == ':' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return mac;
}

// The link to the monitoring service as the farm manager sees it: records the MACs it is asked
// to remove and gives one answer.
class FarmLink {
 public:
  // A test sets this before it sends the request; the call returns a copy of it.
  miners::FarmRemoval answer{.success = true, .removedCount = 1, .message = "removed"};

  // Works in two steps: the outer function hands out the call to use, and that call does the
  // removal. Both capture this object, so no removal may run once the FarmLink is gone.
  std::function<miners::RemoveFromFarmCall()> current() {
    return [this]() -> miners::RemoveFromFarmCall {
      return [this](const std::vector<std::string>& macs, const std::string&) -> Result<miners::FarmRemoval> {
        std::lock_guard lock(mu_);
        // Each call replaces the recorded MACs, so calls() shows only the latest one, and an empty
        // list when nothing was asked.
        calls_ = macs;
        return answer;
      };
    };
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Joins a miner service, a farm manager and a handler over one settings store and one HTTP client,
// with simulated miners behind them. A test adds miners through discovered, posts a request
// through the router, and then checks both the answer and what the miners or the managed list hold
// afterwards.
class MinerManagementTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs. The key and password still reach them
  // because they were given the store itself, and the new values are written into that store.
  // Reading the settings first leaves the other fields as they were.
  MinerManagementTest() {
    Settings settings = store->GetConfig();
    settings.ApiKey = kAgentKey;
    settings.Password = kPassword;
    store->UpdateConfig(settings);
    // Without this call the remove and delete-key routes answer 500 with service_not_ready.
    handler.setFarmManager(&farmManager);
    handler.SetupRoutes(router);
  }

  // Starts a simulated miner and also reports its address and MAC to the miner service. The second
  // step is what lets a request name it by MAC; a miner known only to the farm would be answered
  // as not found.
  fakes::MinerHandle discovered(fakes::MinerSpec spec) {
    auto miner = farm.add(std::move(spec));
    asic.SaveDiscoveredASICs({miners::DiscoveredASIC{.IP = miner.ip, .MAC = miner.mac}}, false);
    return miner;
  }
  // Takes the body as text rather than JSON, so that a test can send a malformed one.
  Response post(const std::string& path, const std::string& body) {
    Request req;
    req.method = "POST";
    req.target = path;
    req.path = path;
    req.body = body;
    Response res;
    router.serve(req, res);
    return res;
  }
  static ojson json(const Response& res) { return ojson::parse(res.bodyView()); }

  // The lookup finds no variable at all, so the environment of the machine running the tests
  // cannot change the settings.
  std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>(
      SettingsStoreOptions{.file = "unused.cfg"},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  fakes::MinerFarm farm;
  net::HttpClient http;
  // Members are built from top to bottom, and each of the following ones borrows some of those
  // above it. Moving one up would hand out a member that is not built yet, and would also change
  // the order of destruction.
  miners::ASICService asic{miners::ASICServiceOptions{.http = &http, .settings = store.get(), .supportedBuildNames = {"zelmar"}}};
  miners::FarmManager farmManager{asic, miners::FarmManagerOptions{.http = &http}};
  APIHandler handler{asic, nullptr, *store, APIHandlerOptions{.http = &http}};
  Router router;
};

TEST_F(MinerManagementTest, InvalidBodiesAreRefusedBeforeAnyMinerIsAsked) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    int code;
    std::string errorCode;
    std::string message;  // "" when the binder's own text
  };
  // Code 2 stands for a body that does not fit the request: broken JSON, a missing or empty
  // required field, or a wrong type, down to the elements of a list. Code 1 is for a body that
  // reads well but names no miner, which is why an empty macs list is answered differently from a
  // missing one.
  const Case cases[] = {
      {"/api/v1/miners/apikey/set", "not json", 400, 2, "binding_error", ""},
      {"/api/v1/miners/apikey/set", R"({"asic_macs": ["02:61:00:00:30:01"]})", 400, 2, "binding_error", ""},
      {"/api/v1/miners/apikey/set", R"({"asic_macs": ["02:61:00:00:30:01"], "api_key": ""})", 400, 2, "binding_error", ""},
      {"/api/v1/miners/apikey/set", R"({"api_key": "k"})", 400, 2, "binding_error", ""},
      {"/api/v1/miners/apikey/set", R"({"asic_macs": "02:61:00:00:30:01", "api_key": "k"})", 400, 2, "binding_error", ""},
      {"/api/v1/miners/remove", "", 400, 2, "binding_error", ""},
      {"/api/v1/miners/remove", R"({"farm_hash_id": "f"})", 400, 2, "binding_error", ""},
      {"/api/v1/miners/remove", R"({"macs": []})", 400, 1, "validation_error", "MAC addresses list cannot be empty"},
      {"/api/v1/miners/apikey/delete", R"({"macs": [1]})", 400, 2, "binding_error", ""},
      {"/api/v1/miners/apikey/delete", R"({"macs": []})", 400, 1, "validation_error", "MAC addresses list cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto res = post(c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    const auto body = json(res);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"code", "error_code", "message"}));
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["error_code"], c.errorCode);
    // The binder's own wording is not fixed here; it only has to say something.
    if (!c.message.empty()) EXPECT_EQ(body["message"], c.message);
    else EXPECT_FALSE(body["message"].get<std::string>().empty());
  }
}

TEST_F(MinerManagementTest, WithoutAFarmManagerRemovalAndKeyDeletionAreNotReady) {
  // A second handler over the same services, which is never given a farm manager. It needs its own
  // router because the fixture's router already leads to the complete handler.
  APIHandler bare{asic, nullptr, *store, APIHandlerOptions{.http = &http}};
  Router bareRouter;
  bare.SetupRoutes(bareRouter);
  for (const std::string path : {"/api/v1/miners/remove", "/api/v1/miners/apikey/delete"}) {
    SCOPED_TRACE(path);
    Request req;
    req.method = "POST";
    req.target = req.path = path;
    // The body is valid, so the refusal can only come from the absent farm manager.
    req.body = R"({"macs": ["02:61:00:00:31:01"]})";
    Response res;
    bareRouter.serve(req, res);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json(res), ojson::parse(R"({"code":5,"error_code":"service_not_ready","message":"farm manager is not initialized"})"));
  }
}

TEST_F(MinerManagementTest, SetKeyReportsEveryMinerAndAPartialSuccess) {
  const auto locked = discovered({.ip = "127.61.30.1", .locked = true});
  const auto good = discovered({.ip = "127.61.30.2"});
  const std::string unknown = "02:61:00:00:30:99";
  // One MAC for each outcome: a miner never discovered, one that refuses the login, and one that
  // takes the key. One success out of three makes the status partial.
  const auto res = post("/api/v1/miners/apikey/set",
                        ojson{{"asic_macs", {unknown, locked.mac, good.mac}}, {"api_key", kAgentKey}}.dump());
  ASSERT_EQ(res.status, 200);
  const auto body = json(res);
  // In a fmt pattern the doubled braces stand for single ones, and {0} to {2} are the MACs in the
  // order of the request. Comparing ordered_json objects also compares the order of their keys.
  const auto expected = ojson::parse(fmt::format(
      R"J({{"status":"partial","message":"Set API keys on 1 out of 3 ASICs","message_code":"api_key_set",
          "message_params":{{"success_count":1,"total_count":3}},
          "results":{{"{0}":"error:asic_not_found","{1}":"error:auth_failed","{2}":"success"}},
          "result_messages":{{"{0}":"ASIC not found or unreachable",
                              "{1}":"Authorization failed (wrong password or device locked)","{2}":"Success"}}}})J",
      unknown, locked.mac, good.mac));
  EXPECT_EQ(body, expected) << body.dump();
}

TEST_F(MinerManagementTest, SetKeyStatusFollowsTheSuccesses) {
  const auto good = discovered({.ip = "127.61.30.10"});
  struct Case {
    std::vector<std::string> macs;
    std::string status;
    std::string message;
  };
  // The status is "success" when the successes equal the number of MACs sent, "error" when there
  // are none, and "partial" in between. The repeated MAC gives 1 success against a total of 2, so
  // it ends up partial although its miner has the key.
  const Case cases[] = {
      {{good.mac}, "success", "Set API keys on 1 out of 1 ASICs"},
      {{"02:61:00:00:30:98"}, "error", "Set API keys on 0 out of 1 ASICs"},
      // A MAC given twice is asked for twice and answered once.
      {{good.mac, good.mac}, "partial", "Set API keys on 1 out of 2 ASICs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto body = json(post("/api/v1/miners/apikey/set", ojson{{"asic_macs", c.macs}, {"api_key", kAgentKey}}.dump()));
    EXPECT_EQ(body["status"], c.status);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["message_params"]["total_count"], c.macs.size());
    // Results are keyed by MAC, so even the repeated one leaves a single entry.
    EXPECT_EQ(body["results"].size(), 1u);
  }
}

// The settings show the agent's key masked; a page that offers that value for installing means
// the agent's own key, and only that one.
TEST_F(MinerManagementTest, SetKeyTakesTheMaskedAgentKeyAsTheAgentsOwn) {
  const auto miner = discovered({.ip = "127.61.30.20"});
  struct Case {
    std::string apiKey;
    int status;
    std::string installed;  // "" : nothing installed
  };
  // The mask is four dots followed by the last four characters of the key. Showing three ("-61")
  // or six ("key-61") is refused even though the ending matches. The accepted row has to stay
  // last, because the miner keeps the installed key and the rows before it expect none.
  const Case cases[] = {
      {"••••", 400, ""},          // too little to name the agent's key
      {"••••x-62", 400, ""},      // the mask of another key
      {"••••key-61", 400, ""},
      {"••••-61", 400, ""},
      {"••••y-61", 200, kAgentKey},  // "agent-handler-key-61" as the settings show it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apiKey);
    const auto res = post("/api/v1/miners/apikey/set", ojson{{"asic_macs", {miner.mac}}, {"api_key", c.apiKey}}.dump());
    EXPECT_EQ(res.status, c.status) << res.bodyView();
    if (c.status == 400) {
      EXPECT_EQ(json(res)["error_code"], "validation_error");
    }
    // Reads the keys from the simulated miner itself, so a refused request is shown to have
    // changed nothing on the device.
    std::vector<std::string> installed;
    for (const auto& key : farm.keys(miner.ip)) installed.push_back(key.key);
    EXPECT_EQ(installed, c.installed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.installed});
  }
}

TEST_F(MinerManagementTest, RemoveReportsKnownAndSkippedMinersOnceTheFarmDroppedThem) {
  const auto known = discovered({.ip = "127.61.31.1"});
  const std::string unknown = "02:61:00:00:31:99";
  // The request uses this spelling, and the answer must use it too as the key of the result, so
  // that the caller finds its own text again. The farm is asked with the normal spelling, as the
  // last check shows.
  const std::string spelled = underscoredLower(known.mac);
  FarmLink link;
  farmManager.setStreamManager(link.current());
  // Makes the miner managed first, since otherwise the later check that it is not managed would
  // pass without any removal.
  asic.AddManagedMAC(known.mac, known.ip);
  const auto res = post("/api/v1/miners/remove", ojson{{"macs", {spelled, unknown}}, {"farm_hash_id", "farm-61"}}.dump());
  ASSERT_EQ(res.status, 200);
  const auto expected = ojson::parse(fmt::format(
      R"J({{"success":false,"message":"Removed 1 out of 2 ASICs, 1 skipped (MAC not found)",
          "message_code":"miners_removed","message_params":{{"success_count":1,"total_count":2,"skipped_count":1}},
          "count":1,"results":{{"{0}":"success","{1}":"skipped:not_found"}},
          "result_messages":{{"{0}":"Success","{1}":"MAC not found in cache"}}}})J",
      spelled, unknown));
  EXPECT_EQ(json(res), expected) << res.bodyView();
  EXPECT_FALSE(asic.isManagedMAC(known.mac));
  // The unknown MAC is passed on to the farm as well, although the answer reports it as skipped.
  EXPECT_EQ(link.calls(), (std::vector<std::string>{known.mac, unknown}));
}

// A MAC is text from the request: written with a line break, it stays on its own log line.
TEST_F(MinerManagementTest, RequestTextIsLoggedEscaped) {
  FarmLink link;
  farmManager.setStreamManager(link.current());
  // The text after the line feed imitates a log line of its own, and the escape byte begins a
  // terminal control sequence.
  const std::string forged = "02:61:00:00:31:97\n2026/12/18 10:00:00 ✅ API key deleted from ASIC \x1b[2K";
  talvane::testsupport::captureLog();
  for (const char* path : {"/api/v1/miners/remove", "/api/v1/miners/apikey/delete"}) {
    const auto res = post(path, ojson{{"macs", {forged}}, {"farm_hash_id", "farm-61"}}.dump());
    EXPECT_EQ(res.status, 200) << path << " " << res.bodyView();
  }
  const std::string logged = talvane::testsupport::capturedLog();
  // In the log the line feed appears as a backslash and an n, and the escape byte as the four
  // characters \x1b.
  EXPECT_THAT(logged, HasSubstr("02:61:00:00:31:97\\n2026/12/18 10:00:00 ✅ API key deleted from ASIC \\x1b[2K"));
  std::size_t start = 0;
  // Goes through the complete lines: start is moved past the line feed just found before the next
  // one is searched. Text after the last line feed is not looked at.
  for (auto end = logged.find('\n'); end != std::string::npos; start = end + 1, end = logged.find('\n', start)) {
    const std::string line = logged.substr(start, end - start);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    // With position 0, rfind matches only at the start of the line. The imitated text may appear
    // inside a line, but must not begin one.
    EXPECT_EQ(line.rfind("2026/12/18 10:00:00 ✅", 0), std::string::npos) << "forged line: " << line;
  }
}

// A removal the farm did not take leaves every miner managed and says so, miner by miner.
TEST_F(MinerManagementTest, RemoveThatTheFarmDidNotTakeAnswersSuccessFalse) {
  const auto known = discovered({.ip = "127.61.31.2"});
  const std::string unknown = "02:61:00:00:31:98";
  struct Case {
    std::string name;
    std::string farmField;
    std::optional<miners::FarmRemoval> answer;  // nullopt: no link to the service
    std::string reason;
  };
  // The first case has a working link that would accept the removal, so the absent farm id alone
  // stops it. The other two send an id and fail at the link or at the service's answer.
  const Case cases[] = {
      {"no farm id", "", miners::FarmRemoval{.success = true}, "no farm id in the request and FARM_HASH_ID is not set"},
      {"no link", "farm-61", std::nullopt, "no link to the monitoring service"},
      {"refused", "farm-61", miners::FarmRemoval{.success = false, .message = "unknown farm"},
       "the monitoring service refused the removal: unknown farm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round gets its own link and replaces the one in the farm manager, whose earlier
    // callback refers to an object that no longer exists.
    FarmLink link;
    if (c.answer) {
      link.answer = *c.answer;
      farmManager.setStreamManager(link.current());
    } else {
      // An empty function as the call means that there is no link at the moment.
      farmManager.setStreamManager([] { return miners::RemoveFromFarmCall{}; });
    }
    // Both miners are made managed again in each round, so a case does not depend on the one
    // before it. The second was never discovered and has no address, yet it too must stay managed.
    asic.AddManagedMAC(known.mac, known.ip);
    asic.AddManagedMAC(unknown, "");
    ojson request{{"macs", {known.mac, unknown}}};
    // For an empty id the field is left out of the request altogether.
    if (!c.farmField.empty()) request["farm_hash_id"] = c.farmField;
    const auto res = post("/api/v1/miners/remove", request.dump());
    ASSERT_EQ(res.status, 200);
    const auto expected = ojson::parse(fmt::format(
        R"J({{"success":false,
            "message":"Removed 0 out of 2 ASICs: the farm was not changed and the miners stay managed ({2})",
            "message_code":"miners_removed","message_params":{{"success_count":0,"total_count":2,"failed_count":2}},
            "count":0,"results":{{"{0}":"error:farm_not_changed","{1}":"error:farm_not_changed"}},
            "result_messages":{{"{0}":"Not removed: the farm was not changed, the miner stays managed",
                                "{1}":"Not removed: the farm was not changed, the miner stays managed"}}}})J",
        known.mac, unknown, c.reason));
    EXPECT_EQ(json(res), expected) << res.bodyView();
    EXPECT_TRUE(asic.isManagedMAC(known.mac));
    EXPECT_TRUE(asic.isManagedMAC(unknown));
  }
}

// Covers four outcomes in one request: a key that is deleted, a miner that answers 422 because it
// has no such key, one that refuses the login, and a MAC without a known address. The 422 counts
// as success because the key is gone either way, which gives 2 of 4.
TEST_F(MinerManagementTest, DeleteKeyMapsFailuresToCodesAndKeepsRefusedMinersManaged) {
  const auto keyed = discovered({.ip = "127.61.32.1", .apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}});
  const auto gone = discovered({.ip = "127.61.32.2", .deleteMissingStatus = 422, .deleteMissingError = "API key does not exist"});
  const auto locked = discovered({.ip = "127.61.32.3", .apiKeys = {{kAgentKey, "x"}}, .locked = true});
  const std::string unknown = "02:61:00:00:32:99";
  // This runs once, before both rounds. The second round therefore finds the first two miners
  // already unmanaged and the key already deleted, and still expects the same answer.
  for (const auto& m : {keyed, gone, locked}) asic.AddManagedMAC(m.mac, m.ip);

  // The farm id plays no part in key deletion.
  for (const std::string farmField : {"", R"(, "farm_hash_id": "farm-61")"}) {
    SCOPED_TRACE(farmField);
    // A capture of its own for each round, so the expected line must be logged anew the second
    // time.
    testsupport::LogCapture log;
    // However the request spells a miner, a deleted key takes that miner off the managed list.
    const std::string spelledKeyed = " " + underscoredLower(keyed.mac);
    // The first MAC carries a leading space, lower case letters and underscores. The results must
    // repeat it exactly so, space included, while the miner is still recognised.
    const auto res = post("/api/v1/miners/apikey/delete",
                          fmt::format(R"J({{"macs": ["{}", "{}", "{}", "{}"]{}}})J", spelledKeyed, gone.mac,
                                      locked.mac, unknown, farmField));
    ASSERT_EQ(res.status, 200);
    const auto expected = ojson::parse(fmt::format(
        R"J({{"success":false,"message":"API key cleared on 2 of 4 ASICs","message_code":"api_key_cleared",
            "message_params":{{"success_count":2,"total_count":4}},"count":2,
            "results":{{"{0}":"success","{1}":"success","{2}":"error:clear_api_key_failed","{3}":"error:asic_not_found"}},
            "result_messages":{{"{0}":"Success","{1}":"Success","{2}":"Failed to clear API key on device",
                                "{3}":"ASIC not found or unreachable"}}}})J",
        spelledKeyed, gone.mac, locked.mac, unknown));
    EXPECT_EQ(json(res), expected) << res.bodyView();
    // The answer gives only a general text for this miner; the detailed reason goes to the log.
    EXPECT_THAT(log.text(), HasSubstr("❌ DeleteAPIKey failed for " + unknown + ": IP not found for MAC " + unknown));
    EXPECT_FALSE(asic.isManagedMAC(keyed.mac));
    EXPECT_FALSE(asic.isManagedMAC(gone.mac));
    // The locked miner still holds its key, so it must stay on the managed list.
    EXPECT_TRUE(asic.isManagedMAC(locked.mac));
    EXPECT_TRUE(farm.keys(keyed.ip).empty());
  }
}

}  // namespace
}  // namespace talvane::web::api
