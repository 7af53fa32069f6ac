// The flash task and history routes through the router, with a real tracker whose history file
// lives in a temporary folder.
#include <filesystem>
#include <optional>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "flashing/firmware_flasher.h"
#include "flashing/flash_tracker.h"
#include "platform/system.h"
#include "web/api/api_handler.h"
#include "unit/web/scratch_settings.h"

namespace talvane::web::api {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Serves requests in process through the router, with a real settings store, miner service and
// tracker built on a folder of the test's own. A test first installs the routes, through serveWith
// or with a handler it builds itself, and only then calls get or post. googletest makes a new
// fixture object for each test, so the router starts without routes every time.
class FlashTaskHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folder. A leftover folder of the same name is cleared first, so an old history file
    // cannot add entries to the lists.
    dir = fs::temp_directory_path() / ("flash-task-handlers-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    settings = testing::scratchSettings(dir, "127.71.0.1/32");
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with asic or
    // tracker still null.
    ASSERT_TRUE(settings->InitializeConfig());
    asic = std::make_unique<miners::ASICService>(miners::ASICServiceOptions{.http = &http, .settings = settings.get()});
    // The wall clock callback reads the member at each call, so a test moves the tracker's time by
    // changing wall.
    tracker = std::make_unique<flashing::FirmwareFlashTracker>(flashing::FlashTrackerOptions{
        .clock = clock,
        .wallClock = [this] { return wall; },
        .historyFile = (dir / "firmware_history.jsonl").string()});
  }
  void TearDown() override {
    // The handler borrows the tracker and the miner service, so it goes before them. The folder is
    // deleted last, when the tracker with its history file in it is gone.
    handler.reset();
    tracker.reset();
    asic.reset();
    fs::remove_all(dir);
  }

  // The handler only borrows the tracker, which must outlive it. A null pointer gives a handler
  // without a tracker.
  void serveWith(flashing::FirmwareFlashTracker* flashTracker) {
    handler = std::make_unique<APIHandler>(*asic, nullptr, *settings,
                                           APIHandlerOptions{.http = &http, .flashTracker = flashTracker});
    handler->SetupRoutes(router);
  }

  Response get(const std::string& target) {
    Request req;
    req.method = "GET";
    req.target = target;
    // The target "/a?limit=1" becomes path "/a" and query "limit=1". Without a question mark, find
    // returns npos, substr takes the whole target and the query stays unset.
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    Response res;
    router.serve(req, res);
    return res;
  }
  Response post(const std::string& target, const nlohmann::json& body) {
    Request req;
    req.method = "POST";
    req.target = target;
    req.path = target;
    req.body = body.dump();
    Response res;
    router.serve(req, res);
    return res;
  }
  static nlohmann::json json(const Response& res) { return nlohmann::json::parse(res.bodyView()); }

  // A finished task (its first miner succeeded) and a running one, started a second apart.
  void twoTasks() {
    // The first MAC is created in lower case and reported in upper case, so the success counts
    // only if the tracker matches MACs regardless of case. The second miner never reports and
    // stays pending.
    auto done = tracker->CreateTask({"aa:00:00:00:00:01", "AA:00:00:00:00:02"}, "update", "2.1", "", 2);
    ASSERT_TRUE(done);
    tracker->Reporter(*done)->OnSuccess("AA:00:00:00:00:01");
    tracker->FinalizeTask(*done, "partial");
    finished = *done;
    // Without this step both tasks would carry the same wall time, and "newest first" would have
    // no clear answer.
    wall += std::chrono::seconds(1);
    auto active = tracker->CreateTask({"AA:00:00:00:00:03"}, "install", "", "http://127.71.0.1/fw.tar.gz", 0);
    // A failed ASSERT here leaves only this helper, not the test that called it, which would go on
    // with an empty id.
    ASSERT_TRUE(active);
    running = *active;
  }

  std::vector<std::string> idsOf(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["task_id"]);
    return out;
  }

  // Declaration order matters: the miner service borrows http and settings, so both are declared
  // before it and destroyed after it.
  fs::path dir;
  net::HttpClient http{1};
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<miners::ASICService> asic;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // A fixed start keeps the recorded times independent of the machine's clock.
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'781'627'802);
  std::unique_ptr<flashing::FirmwareFlashTracker> tracker;
  std::unique_ptr<APIHandler> handler;
  Router router;
  std::string finished;
  std::string running;
};

TEST_F(FlashTaskHandlersTest, WithoutATrackerEveryFlashTaskRouteAnswers503) {
  serveWith(nullptr);
  for (const std::string target :
       {"/api/v1/miners/firmware/tasks", "/api/v1/miners/firmware/tasks/abc", "/api/v1/miners/firmware/history"}) {
    const auto res = get(target);
    EXPECT_EQ(res.status, 503) << target;
    EXPECT_EQ(json(res), (nlohmann::json{{"code", 7},
                                         {"error_code", "internal_error"},
                                         {"message", "firmware flash tracker not initialized"}}))
        << target;
  }
}

TEST_F(FlashTaskHandlersTest, TheListIsNewestFirstAndOnlyActiveTrueFilters) {
  serveWith(tracker.get());
  twoTasks();
  // The table copies the ids, so it has to be built after twoTasks has filled them in. Only the
  // exact text "true" narrows the list; "1" and "TRUE" are ignored, not refused.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {running, finished}},
      {"?active=true", {running}},
      {"?active=1", {running, finished}},
      {"?active=TRUE", {running, finished}},
      {"?active=false", {running, finished}},
  };
  for (const auto& [query, ids] : cases) {
    const auto res = get("/api/v1/miners/firmware/tasks" + query);
    ASSERT_EQ(res.status, 200) << query;
    const auto body = json(res);
    ASSERT_TRUE(body["tasks"].is_array()) << query;
    EXPECT_EQ(idsOf(body["tasks"]), ids) << query;
  }
}

TEST_F(FlashTaskHandlersTest, OneTaskIsItsRecordOr404) {
  serveWith(tracker.get());
  twoTasks();
  const auto res = get("/api/v1/miners/firmware/tasks/" + running);
  ASSERT_EQ(res.status, 200);
  const auto body = json(res);
  // Dumping and parsing the tracker's record brings it into the same form as the parsed answer
  // before the two are compared.
  EXPECT_EQ(body, nlohmann::json::parse(flashing::toJson(*tracker->GetTask(running)).dump()));
  // The task was created with 0, which the tracker turns into 3.
  EXPECT_EQ(body["max_parallel"], 3);
  EXPECT_EQ(body["firmware_url"], "http://127.71.0.1/fw.tar.gz");
  EXPECT_EQ(body["miners"][0]["stage"], "queued");
  EXPECT_FALSE(body.contains("finished_at"));

  const auto done = json(get("/api/v1/miners/firmware/tasks/" + finished));
  EXPECT_EQ(done["status"], "partial");
  // One of two miners succeeded and the other never reported, so it still counts as pending
  // although the task is finished.
  EXPECT_EQ(done["summary"], (nlohmann::json{{"total", 2}, {"completed", 1}, {"failed", 0}, {"running", 0}, {"pending", 1}}));

  const auto missing = get("/api/v1/miners/firmware/tasks/no-such-task");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json(missing),
            (nlohmann::json{{"code", 3}, {"error_code", "not_found"}, {"message", "flash task not found"}}));
}

TEST_F(FlashTaskHandlersTest, TheHistoryListsFinishedTasksWithinTheLimit) {
  serveWith(tracker.get());
  twoTasks();
  // The history holds finished tasks only, so the second one must end before it can be listed.
  tracker->FinalizeTask(running, "failed");

  const std::pair<std::string, std::vector<std::string>> good[] = {
      {"", {running, finished}},
      {"?limit=1", {running}},
      {"?limit=1000", {running, finished}},
  };
  for (const auto& [query, ids] : good) {
    const auto res = get("/api/v1/miners/firmware/history" + query);
    ASSERT_EQ(res.status, 200) << query;
    EXPECT_EQ(idsOf(json(res)["history"]), ids) << query;
  }
  const auto entry = json(get("/api/v1/miners/firmware/history?limit=1"))["history"][0];
  EXPECT_EQ(entry["status"], "failed");
  EXPECT_EQ(entry["miners"], (nlohmann::json::array({{{"mac", "AA:00:00:00:00:03"}, {"result_code", "pending"}}})));

  // These are the values just outside 1 to 1000, and texts that are not whole numbers. The last
  // one sends "limit=" with nothing after it, which is refused, while leaving the parameter out is
  // accepted.
  for (const std::string bad : {"0", "1001", "-1", "ten", "5x", ""}) {
    const auto res = get("/api/v1/miners/firmware/history?limit=" + bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(json(res)["code"], 2) << bad;
    EXPECT_EQ(json(res)["error_code"], "binding_error") << bad;
  }
}

TEST_F(FlashTaskHandlersTest, ATrackerWithoutAHistoryFileListsNoHistory) {
  flashing::FirmwareFlashTracker noFile(flashing::FlashTrackerOptions{.clock = clock});
  serveWith(&noFile);
  auto id = noFile.CreateTask({"AA:00:00:00:00:01"}, "install", "", "u", 1);
  ASSERT_TRUE(id);
  noFile.FinalizeTask(*id, "failed");
  const auto res = get("/api/v1/miners/firmware/history");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json(res), (nlohmann::json{{"history", nlohmann::json::array()}}));
  // The handler points at the local tracker, which is destroyed at the end of this body, before
  // TearDown would reset the handler.
  handler.reset();
}

// The requests name miners the registry does not hold, so each batch ends at once without a
// network call; what is checked is the answer and the parallelism the task was created with.
TEST_F(FlashTaskHandlersTest, MinersAtATimeAboveFiftyAreRefusedAndTextsThatAreNoPositiveNumberMeanThree) {
  flashing::FirmwareFlasher flasher(flashing::FirmwareFlasherOptions{
      .miners = asic.get(), .settings = settings.get(), .http = &http, .tracker = tracker.get(), .tempDir = dir});
  // Built by hand because serveWith passes no flasher. Flasher and handler share one tracker, so a
  // task started by a request can be looked up here.
  handler = std::make_unique<APIHandler>(
      *asic, nullptr, *settings,
      APIHandlerOptions{.http = &http, .firmwareFlasher = &flasher, .flashTracker = tracker.get()});
  handler->SetupRoutes(router);

  struct Case {
    std::optional<std::string> value;  // nullopt: the key is left out
    int stored;                        // 0: refused
  };
  // Signs and leading zeros do not change the number: "050" is 50 and accepted, "0051" is 51 and
  // refused. The twenty nines exceed 64 bits and must still count as above fifty, not as
  // unreadable text.
  const Case cases[] = {
      {"1", 1},      {"50", 50},  {"+50", 50}, {"050", 50}, {"51", 0},  {"+51", 0}, {"0051", 0}, {"100", 0},
      {"99999999999999999999", 0}, {"", 3},   {"0", 3},    {"000", 3}, {"-5", 3}, {"abc", 3},  {"5x", 3},
      {" 51", 3},    {std::nullopt, 3},
  };
  int n = 0;
  for (const std::string route : {"install", "update"}) {
    for (const auto& c : cases) {
      const std::string label = route + " " + c.value.value_or("(absent)");
      // A MAC of its own per request, so no earlier task still holds it.
      const std::string mac = fmt::format("AA:00:00:00:01:{:02X}", ++n);
      nlohmann::json body{{"asic_macs", {mac}}, {"firmware_url", "http://127.71.0.1/fw.tar.gz"}, {"version", "2.5"}};
      // The value goes out as a JSON string, not as a number.
      if (c.value) body["max_parallel_updates"] = *c.value;
      const auto tasksBefore = tracker->ListTasks(false).size();
      const auto res = post("/api/v1/miners/firmware/" + route, body);
      if (c.stored == 0) {
        EXPECT_EQ(res.status, 400) << label;
        EXPECT_EQ(json(res), (nlohmann::json{{"code", 2},
                                             {"error_code", "binding_error"},
                                             {"message", "max_parallel_updates must be between 1 and 50"}}))
            << label;
        // A refusal must come before a task is created, so the count stays the same.
        EXPECT_EQ(tracker->ListTasks(false).size(), tasksBefore) << label;
        continue;
      }
      ASSERT_EQ(res.status, 200) << label << ": " << res.bodyView();
      const auto task = tracker->GetTask(json(res)["task_id"].get<std::string>());
      ASSERT_TRUE(task) << label;
      EXPECT_EQ(task->maxParallel, c.stored) << label;
    }
  }
  // The flasher is local to this body, so the handler that points at it is dropped first.
  handler.reset();
}

}  // namespace
}  // namespace talvane::web::api
