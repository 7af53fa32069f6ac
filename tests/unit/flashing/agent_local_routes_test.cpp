// The agent's own routes behind the cloud tunnel: which requests they take, every refusal in
// the order the install checks them, the status answer, and whole installs on simulated
// miners that the status route follows to their end.
#include "flashing/agent_local_routes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "fakes/firmware_source.h"
#include "fakes/miner_farm.h"
#include "flashing/firmware_flasher.h"
#include "support/eventually.h"

namespace talvane::flashing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// The same key goes into the agent's settings and into the key list of each miner made by miner(),
// so the two sides match. The accepted-install test also compares it with the key that came along
// with the upload.
constexpr const char* kAgentKey = "agent-local-key-74";
constexpr const char* kPassword = "rovan";
constexpr const char* kUploadPath = "/api/v1/firmware/update";

// The generator takes an explicit seed and its sequence is fixed by the C++ standard, so one size
// and seed give the same bytes on every run and a failed hash comparison can be repeated. Each
// 64-bit number is cut down to its lowest byte.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Nothing is decoded: "%20" and "+" come back as they were sent. A pair is cut at its first "=",
// so "x==y" gives key "x" with value "=y", and "=v" is kept under an empty key. An empty piece, as
// between the two "&" in "t=a+b&&t2=%2F", adds no entry.
TEST(ParseQueryFromPath, SplitsAtTheFirstQuestionMarkAndKeepsTheQueryAsWritten) {
  struct Case {
    std::string in;
    std::string path;
    std::map<std::string, std::string> query;
  } cases[] = {
      {"/p", "/p", {}},
      {"/p?", "/p", {}},
      {"/p?task_id=a%20b", "/p", {{"task_id", "a%20b"}}},
      {"/p?a=1&flag&b=2&a=3", "/p", {{"a", "3"}, {"b", "2"}}},  // no "=": dropped; later key wins
      {"/p?x==y&=v&e=", "/p", {{"x", "=y"}, {"", "v"}, {"e", ""}}},
      {"/p?q=1?r=2", "/p", {{"q", "1?r=2"}}},
      {"/p/?t=a+b&&t2=%2F", "/p/", {{"t", "a+b"}, {"t2", "%2F"}}},
  };
  for (const auto& c : cases) {
    const PathAndQuery got = parseQueryFromPath(c.in);
    EXPECT_EQ(got.path, c.path) << c.in;
    EXPECT_EQ(got.query, c.query) << c.in;
  }
}

// Works on hand-made task records, without a tracker or a flasher. The stage, progress, MAC and
// error come from the first miner's row alone, while the status comes from the task. That is why a
// "partial" task can read "failed" next to the stage "done" and 100 percent.
TEST(AgentStatusBody, ReadsTheTaskAndItsFirstMiner) {
  // Builds one miner row per call, so that each case in the table below stays on a line or two.
  const auto row = [](std::string mac, std::string stage, int progress, std::string code, std::string message) {
    MinerFlashStatus r;
    r.mac = std::move(mac);
    r.stage = std::move(stage);
    r.progress = progress;
    r.errCode = std::move(code);
    r.errMessage = std::move(message);
    return r;
  };
  struct Case {
    std::string what;
    std::string status;
    std::vector<MinerFlashStatus> miners;
    std::string expected;  // the whole answer, keys in order
  } cases[] = {
      {"running, first miner waiting", "running",
       {row("AA:01", "queued", 0, "", ""), row("AA:02", "uploading", 60, "", "")},
       R"({"task_id":"t","status":"running","stage":"queued","progress":0,"mac":"AA:01"})"},
      {"completed", "completed", {row("AA:01", "done", 100, "", "")},
       R"({"task_id":"t","status":"completed","stage":"done","progress":100,"mac":"AA:01"})"},
      {"partial reads failed; the first miner succeeded", "partial",
       {row("AA:01", "done", 100, "", ""), row("AA:02", "failed", 0, "error:firmware_upload_failed", "boom")},
       R"({"task_id":"t","status":"failed","stage":"done","progress":100,"mac":"AA:01"})"},
      {"failed with a message", "failed", {row("AA:01", "failed", 0, "error:asic_not_found", "ASIC not found")},
       R"({"task_id":"t","status":"failed","stage":"failed","progress":0,"mac":"AA:01","error":"ASIC not found"})"},
      {"failed, code only", "failed", {row("AA:01", "failed", 0, "error:asic_not_found", "")},
       R"({"task_id":"t","status":"failed","stage":"failed","progress":0,"mac":"AA:01","error":"error:asic_not_found"})"},
      {"a message without a code is not an error", "running", {row("AA:01", "uploading", 50, "", "stale")},
       R"({"task_id":"t","status":"running","stage":"uploading","progress":50,"mac":"AA:01"})"},
      {"unknown status reads running; empty mac omitted", "whatever", {row("", "", 0, "", "")},
       R"({"task_id":"t","status":"running","stage":"","progress":0})"},
  };
  for (const auto& c : cases) {
    FirmwareFlashTaskResponse task;
    task.taskId = "t";
    task.status = c.status;
    task.miners = c.miners;
    // The dumped text is compared, not the parsed value, so the key order and the absence of
    // "error" or "mac" count too. The expected order is not alphabetical, which is how a plain
    // nlohmann::json object would print its keys.
    EXPECT_EQ(agentStatusBody(task).dump(), c.expected) << c.what;
  }
}

// A tracker and a flasher over simulated miners, as the agent has them.
class AgentLocalRoutesTest : public ::testing::Test {
 protected:
  AgentLocalRoutesTest() {
    // Clears what an interrupted earlier run of the same test may have left. It has to come before
    // cache.Init(), since the cache folder lies under root.
    fs::remove_all(root);
    EXPECT_TRUE(cache.Init());
    Settings settings = store.GetConfig();
    settings.ApiKey = kAgentKey;
    settings.Password = kPassword;
    store.UpdateConfig(settings);
  }
  ~AgentLocalRoutesTest() override {
    // An accepted install runs on after its route call has returned. The flasher is stopped first,
    // with up to 30 seconds to end, so that its batches are not still using the cache or temporary
    // files when the folder is deleted.
    flasher.Stop(30s);
    fs::remove_all(root);
  }

  // The change callback edits the spec before the farm takes it, so it can set a delay or a
  // version but does not see the final handle. AddManagedMAC then tells the service at which IP
  // the MAC is found; without that step an install could not look the miner up by MAC.
  fakes::MinerHandle miner(const std::string& ip, std::function<void(fakes::MinerSpec&)> change = nullptr) {
    fakes::MinerSpec spec{.ip = ip, .apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}};
    if (change) change(spec);
    auto m = farm.add(std::move(spec));
    service.AddManagedMAC(m.mac, m.ip);
    return m;
  }

  // Passes both services, as a fully configured agent would. Tests of a missing flasher or tracker
  // call TryHandleAgentLocalRoute directly with null pointers instead.
  std::optional<AgentRouteAnswer> route(std::string_view method, std::string_view path, std::string_view body = {}) {
    return TryHandleAgentLocalRoute(&flasher, &tracker, method, path, body);
  }

  // The refusal text of an answer, checking that it is the lone "error" key.
  static std::string errorOf(const AgentRouteAnswer& answer) {
    // With exceptions switched off, a malformed body parses to a discarded value. That is not an
    // object, so the check below fails and prints the raw body.
    const auto doc = Json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc.size() == 1 && doc.contains("error") && doc["error"].is_string()) << answer.body;
    return doc.value("error", std::string());
  }

  // The task id is pasted into the query as it stands, without escaping, so a test can pass an id
  // such as "a%20b" and see how the route treats those exact characters.
  Json status(const std::string& taskId) {
    const auto answer = route("GET", std::string(kAgentStatusPath) + "?task_id=" + taskId);
    EXPECT_TRUE(answer.has_value());
    // The ASSERT macros return without a value and cannot be used in a function that returns Json.
    // EXPECT_TRUE records the failure and this line keeps the empty optional from being read.
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200) << answer->body;
    return Json::parse(answer->body, nullptr, false);
  }

  // Waits for the status route to report an end, and returns that answer.
  Json finished(const std::string& taskId) {
    Json last;
    // Asks through the route, not the tracker, so the wait ends on what the cloud would see. The
    // tracker's push callback notifies the signal after each message. The captured last answer is
    // printed if the wait runs out.
    EXPECT_TRUE(pushed.waitUntil([&] {
      last = status(taskId);
      return last.value("status", "") != "running";
    })) << last.dump();
    return last;
  }

  // Returns a copy taken under the lock, because the flasher's work may still push messages while
  // a test walks through the list.
  std::vector<Json> pushes() const {
    std::lock_guard lock(pushMu);
    return pushLog;
  }

  // The running test's name is part of the path, so two tests of this fixture do not share a
  // folder. It is the first member because the cache and the flasher below are built from it.
  fs::path root = fs::temp_directory_path() / ("talvane-agent-routes-" +
                                               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  // The environment lookup finds nothing for any name, so variables set on the machine that runs
  // the tests cannot change the settings.
  SettingsStore store{SettingsStoreOptions{.file = "unused.cfg", .defaultMinerPassword = kPassword},
                      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> {
                        return std::nullopt;
                      }}};
  fakes::MinerFarm farm;
  fakes::FirmwareSource source{{.address = "127.74.0.1"}};
  net::HttpClient http;
  // The service keeps to the client and the settings store declared above it, and the flasher to
  // nearly everything here. Members are destroyed in reverse order, so each user goes before what
  // it points to; keep that in mind when moving a declaration.
  miners::ASICService service{miners::ASICServiceOptions{.http = &http, .settings = &store}};
  firmwarecache::FirmwareCache cache{root / "cache"};
  // Mutable so that the const pushes() can lock it. The mutex, the log and the signal come before
  // the tracker, whose callback uses them and so must be destroyed first.
  mutable std::mutex pushMu;
  std::vector<Json> pushLog;
  testsupport::ChangeSignal pushed;
  FirmwareFlashTracker tracker{FlashTrackerOptions{.push =
                                                       [this](const Json& message) {
                                                         {
                                                           // The inner block releases the lock before the
                                                           // signal is raised, so a woken waiter that reads the
                                                           // log does not find it still locked by this
                                                           // callback.
                                                           std::lock_guard lock(pushMu);
                                                           pushLog.push_back(message);
                                                         }
                                                         pushed.notify();
                                                       },
                                                   .clock = std::make_shared<ManualClock>()}};
  // Shares its tracker with the routes, which is how the status route sees the progress of a
  // batch. No catalog is given, since the install route names its file by URL. Polling every 20
  // milliseconds keeps the wait for an installed miner short.
  FirmwareFlasher flasher{FirmwareFlasherOptions{.miners = &service,
                                                 .settings = &store,
                                                 .cache = &cache,
                                                 .http = &http,
                                                 .tracker = &tracker,
                                                 .uploadSettings = {.defaultMinerPassword = kPassword},
                                                 .verifyPollEvery = std::chrono::milliseconds(20),
                                                 .tempDir = root}};
};

// An error status is the proof that a route took the request, as an untouched one yields no answer
// at all. The method is trimmed and compared without regard to case, the path exactly. One
// trailing slash is dropped, so ".../install//" still ends in a slash and does not match.
TEST_F(AgentLocalRoutesTest, TakesOnlyItsTwoRoutesByMethodAndExactPath) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<int> status;  // nullopt: left for the miner
  } cases[] = {
      {"POST", "/api/agent/firmware/install", 400},   // handled: the empty body is refused
      {"post", "/api/agent/firmware/install/", 400},  // one trailing slash is dropped
      {" Post\t", "/api/agent/firmware/install?x=1", 400},
      {"GET", "/api/agent/firmware/install/", std::nullopt},
      {"PUT", "/api/agent/firmware/install", std::nullopt},
      {"POST", "/api/agent/firmware/install//", std::nullopt},
      {"POST", "/API/agent/firmware/install", std::nullopt},
      {"POST", "/api/agent/firmware/installer", std::nullopt},
      {"POST", "api/agent/firmware/install", std::nullopt},
      {"GET", "/api/agent/firmware/status", 400},  // handled: no task id
      {"get", "/api/agent/firmware/status/?task_id=nope", 404},
      {"POST", "/api/agent/firmware/status", std::nullopt},
      {"GET", "/api/agent/firmware/status/x", std::nullopt},
      {"GET", "/api/v1/summary", std::nullopt},
      {"POST", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = route(c.method, c.path);
    // Must be an ASSERT: once both optionals are known to agree, c.status can be read inside the
    // branch below.
    ASSERT_EQ(answer.has_value(), c.status.has_value()) << c.method << " " << c.path;
    if (answer) {
      EXPECT_EQ(answer->status, *c.status) << c.method << " " << c.path << ": " << answer->body;
    }
  }
}

// The body is decoded as a whole before a field is checked, then come the task id, the URL and the
// MACs. For example, {"task_id": "t", "keep_settings": "yes"} lacks a URL and MACs but is refused
// for the wrong type. "null" decodes to an empty request and so gets as far as the missing id.
TEST_F(AgentLocalRoutesTest, InstallRefusalsComeInTheirOrderAndCreateNoTask) {
  const auto m = miner("127.74.1.1");
  const std::string url = source.url("/fw.bin");
  const std::string macs = "[\"" + m.mac + "\"]";
  struct Case {
    std::string body;
    std::string error;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {"", "invalid json: "},
      {"{", "invalid json: "},
      {"[]", "invalid json: "},
      {R"({"task_id": 5})", "invalid json: "},
      {R"({"task_id": "t", "macs": "AA"})", "invalid json: "},
      {R"({"task_id": "t", "macs": [1]})", "invalid json: "},
      {R"({"task_id": "t", "keep_settings": "yes"})", "invalid json: "},
      {"null", "task_id is required"},
      {"{}", "task_id is required"},
      {R"({"task_id": "  ", "firmware_url": "u", "macs": ["AA"]})", "task_id is required"},
      {R"({"task_id": "t", "macs": ["AA"]})", "firmware_url is required"},
      {R"({"task_id": "t", "firmware_url": " \t", "macs": ["AA"]})", "firmware_url is required"},
      {R"({"task_id": "t", "firmware_url": "u"})", "macs is required"},
      {R"({"task_id": "t", "firmware_url": "u", "macs": []})", "macs is required"},
      {R"({"task_id": "t", "firmware_url": "u", "macs": null})", "macs is required"},
      {R"({"task_id": "t", "firmware_url": "u", "macs": ["", "  ", "\t"]})", "no valid macs"},
  };
  for (const auto& c : cases) {
    const auto answer = route("POST", kAgentInstallPath, c.body);
    ASSERT_TRUE(answer.has_value()) << c.body;
    EXPECT_EQ(answer->status, 400) << c.body;
    // An expected text ending in ": " is only a beginning, because the words after it come from
    // the JSON decoder and are not fixed here. The size check makes sure that something does
    // follow.
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(errorOf(*answer), StartsWith(c.error)) << c.body;
      EXPECT_GT(errorOf(*answer).size(), c.error.size()) << "the decoder's message follows: " << c.body;
    } else {
      EXPECT_EQ(errorOf(*answer), c.error) << c.body;
    }
  }
  // After all the refusals there is no task, no upload to the miner and no request for the file,
  // so a refusal happens before any work begins.
  EXPECT_TRUE(tracker.ListTasks(false).empty());
  EXPECT_TRUE(farm.stats(m.ip).uploads.empty());
  EXPECT_TRUE(source.requests().empty());

  // Without the firmware services nothing is decoded; without a tracker, no status either.
  const std::string good = R"({"task_id": "t", "firmware_url": ")" + url + R"(", "macs": )" + macs + "}";
  for (auto [flasherOf, trackerOf] : {std::pair<FirmwareFlasher*, FirmwareFlashTracker*>{nullptr, &tracker},
                                      {&flasher, nullptr}, {nullptr, nullptr}}) {
    // The body "{" would bring a 400 if it were decoded. A 503 therefore shows that the services
    // are checked first, and the complete request below shows that the body has no part in the
    // refusal.
    const auto refused = TryHandleAgentLocalRoute(flasherOf, trackerOf, "POST", kAgentInstallPath, "{");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(errorOf(*refused), "firmware services not configured");
    EXPECT_EQ(TryHandleAgentLocalRoute(flasherOf, trackerOf, "POST", kAgentInstallPath, good)->status, 503);
  }
  // Status needs only the tracker, so its text differs from the install refusal. The request
  // carries an id, which leaves the missing tracker as the only reason to refuse.
  const auto noTracker = TryHandleAgentLocalRoute(&flasher, nullptr, "GET", "/api/agent/firmware/status?task_id=t", "");
  ASSERT_TRUE(noTracker.has_value());
  EXPECT_EQ(noTracker->status, 503);
  EXPECT_EQ(errorOf(*noTracker), "flash tracker not configured");
  EXPECT_TRUE(tracker.ListTasks(false).empty());
}

TEST_F(AgentLocalRoutesTest, BusyMinersRepeatedIdsAndEscapedIdsAreAnsweredFromTheTracker) {
  const auto held = miner("127.74.2.1");
  // Created directly in the tracker, so no batch runs for it and nothing ends it. The miner stays
  // held for the whole test.
  const auto local = tracker.CreateTask({held.mac}, "install", "", "http://127.74.0.1/x", 2);
  ASSERT_TRUE(local);
  const std::string url = source.url("/unused.bin");

  // A MAC of a running local task, written in another case with blanks.
  const auto busy = route("POST", kAgentInstallPath,
                          Json{{"task_id", "cloud-1"}, {"firmware_url", url}, {"macs", {" " + lower(held.mac) + " "}}}.dump());
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(errorOf(*busy), "miner_busy");
  // The refused request left no task behind, so its id is not used up and can be sent again once
  // the miner is free.
  EXPECT_FALSE(tracker.GetTask("cloud-1"));

  // An id the tracker still holds, running or finished and not yet swept.
  ASSERT_TRUE(tracker.CreateTaskWithID("a%20b", {"02:74:00:00:00:01"}, "install", "1.2", url, 1));
  const auto repeated = route("POST", kAgentInstallPath,
                              Json{{"task_id", " a%20b "}, {"firmware_url", url}, {"macs", {"02:74:00:00:00:02"}}}.dump());
  // The id was sent with blanks around it and still matched, so it is trimmed before the
  // comparison. Its MAC differs from that of the held task, which leaves the id as the only ground
  // for refusal.
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->status, 400);
  EXPECT_EQ(errorOf(*repeated), "task_id already exists");
  tracker.FinalizeTask("a%20b", "failed");
  EXPECT_EQ(route("POST", kAgentInstallPath,
                  Json{{"task_id", "a%20b"}, {"firmware_url", url}, {"macs", {"02:74:00:00:00:02"}}}.dump())
                ->status,
            400);

  // The id is looked up as written, escape included.
  const Json found = status("a%20b");
  EXPECT_EQ(found.value("task_id", ""), "a%20b");
  EXPECT_EQ(found.value("status", ""), "failed");
  // Each value is a near miss of the stored "a%20b". Decoding "a%2520b" once would give exactly
  // that id, so its 404 shows that the route decodes nothing; "A%20B" shows that case counts.
  for (const std::string query : {"a b", "a%2520b", "A%20B"}) {
    const auto missing = route("GET", std::string(kAgentStatusPath) + "?task_id=" + query);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404) << query;
    EXPECT_EQ(errorOf(*missing), "task not found");
  }
  // The later of two task_id keys is the one looked up; a blank one is no id.
  EXPECT_EQ(route("GET", std::string(kAgentStatusPath) + "?task_id=zzz&task_id=a%20b")->status, 200);
  EXPECT_EQ(route("GET", std::string(kAgentStatusPath) + "?task_id=a%20b&task_id=")->status, 400);
  const auto empty = route("GET", std::string(kAgentStatusPath) + "?task_id=  ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(errorOf(*empty), "task_id is required");
}

TEST_F(AgentLocalRoutesTest, AnAcceptedInstallFlashesItsMinersOneAfterAnotherWithTheCloudsFileAndSettings) {
  const std::string firmware = randomBytes(120'000, 74);
  source.addFile("/cloud/fw-74.tar.gz", firmware);
  // Each miner takes a moment to install, so a second miner started early would overlap.
  const auto first = miner("127.74.3.1", [](auto& s) { s.installDelay = 100ms; });
  const auto second = miner("127.74.3.2", [](auto& s) { s.installDelay = 100ms; });

  // The four MAC entries come down to two miners: the lower-case one is brought to its usual
  // spelling, the empty one dropped and the repeat of the first ignored. The order of first
  // mention is kept. The id and the file name are sent with blanks to see them trimmed.
  const auto accepted = route(
      "POST", kAgentInstallPath,
      Json{{"task_id", " cloud-task-1 "},
           {"macs", {lower(first.mac), "", second.mac, first.mac}},
           {"firmware_url", source.url("/cloud/fw-74.tar.gz")},
           {"filename", "  cloud-fw.tar.gz "},
           {"target_version", "2.5.0"}}
          .dump());
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->status, 202);
  EXPECT_EQ(accepted->body, R"({"status":"accepted","task_id":"cloud-task-1"})");

  const Json done = finished("cloud-task-1");
  // The second miner has no place in this answer, although the task is over only when both have
  // ended. The missing "error" key is checked as well, since whole objects are compared.
  EXPECT_EQ(done, (Json{{"task_id", "cloud-task-1"}, {"status", "completed"}, {"stage", "done"}, {"progress", 100}, {"mac", first.mac}}));
  const auto task = tracker.GetTask("cloud-task-1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->mode, "install");
  EXPECT_EQ(task->version, "2.5.0");
  // The request has no field for this; the route itself sets one miner at a time.
  EXPECT_EQ(task->maxParallel, 1);
  ASSERT_EQ(task->miners.size(), 2u);
  EXPECT_EQ(task->miners[0].mac, first.mac);
  EXPECT_EQ(task->miners[1].mac, second.mac);

  // keep_settings was absent: the miners are told "false"; each got the whole file once, and
  // it was kept under the name the cloud gave.
  for (const auto& m : {first, second}) {
    const auto uploads = farm.stats(m.ip).uploads;
    ASSERT_EQ(uploads.size(), 1u) << m.mac;
    EXPECT_EQ(uploads[0].keepSettings, "false");
    EXPECT_EQ(uploads[0].fileSha256, fakes::sha256Hex(firmware));
    EXPECT_EQ(uploads[0].apiKey, kAgentKey);
  }
  EXPECT_TRUE(cache.Has("cloud-fw.tar.gz"));

  // One at a time: nothing is reported for the second miner until the first is done, and it
  // is never shown queued or downloading before its turn.
  std::vector<std::string> order;
  // Reduces the pushed messages to a list such as "first busy, first done, second busy, second
  // done", with each MAC in place of the word. Messages of other types are left out.
  for (const auto& p : pushes()) {
    const std::string type = p.value("type", "");
    if (type == "firmware_flash_progress" || type == "firmware_flash_miner_done") {
      order.push_back(p.value("mac", "") + (type == "firmware_flash_miner_done" ? " done" : " busy"));
    }
  }
  const auto firstDone = std::find(order.begin(), order.end(), first.mac + " done");
  const auto secondSeen = std::find(order.begin(), order.end(), second.mac + " busy");
  // Without these two checks a second miner that was never reported would give end(), which lies
  // after firstDone, and the comparison below would pass.
  ASSERT_NE(firstDone, order.end());
  ASSERT_NE(secondSeen, order.end());
  EXPECT_LT(firstDone - order.begin(), secondSeen - order.begin());
}

TEST_F(AgentLocalRoutesTest, AFinishedTaskWithOneFailedMinerReadsFailedWithTheFirstMinersState) {
  const std::string firmware = randomBytes(60'000, 75);
  source.addFile("/cloud/fw-75.tar.gz", firmware);
  const auto good = miner("127.74.4.1");
  const auto rejecting = miner("127.74.4.2");
  // The path prefix limits the fault to uploads, so the miner still answers its other requests and
  // fails only when the file is sent.
  farm.setFault(rejecting.ip, fakes::FaultSpec{.mode = fakes::Fault::ErrorStatus, .status = 500, .pathPrefix = kUploadPath});

  const auto accepted = route("POST", kAgentInstallPath,
                              Json{{"task_id", "cloud-task-2"},
                                   {"macs", {good.mac, rejecting.mac}},
                                   {"firmware_url", source.url("/cloud/fw-75.tar.gz")},
                                   {"keep_settings", true}}
                                  .dump());
  ASSERT_TRUE(accepted.has_value());
  // Stops here if the install was refused, as there would be no task for finished() to follow.
  ASSERT_EQ(accepted->status, 202) << accepted->body;

  const Json done = finished("cloud-task-2");
  // There is no "error" key although a miner failed: the error is read from the first miner, and
  // that one succeeded.
  EXPECT_EQ(done, (Json{{"task_id", "cloud-task-2"}, {"status", "failed"}, {"stage", "done"}, {"progress", 100}, {"mac", good.mac}}));
  const auto task = tracker.GetTask("cloud-task-2");
  ASSERT_TRUE(task);
  // The tracker keeps the finer "partial"; only the agent's status answer turns it into "failed".
  EXPECT_EQ(task->status, "partial");
  EXPECT_EQ(task->miners[1].errCode, "error:firmware_upload_failed");
  ASSERT_EQ(farm.stats(good.ip).uploads.size(), 1u);
  EXPECT_EQ(farm.stats(good.ip).uploads[0].keepSettings, "true");

  // Finished and still held: the same id is refused, and its miners are free again.
  const auto again = route("POST", kAgentInstallPath,
                           Json{{"task_id", "cloud-task-2"}, {"macs", {good.mac}}, {"firmware_url", "u"}}.dump());
  // The URL "u" does not matter here, because the repeated id is refused before a file is fetched.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(errorOf(*again), "task_id already exists");
  EXPECT_TRUE(tracker.CreateTask({good.mac, rejecting.mac}, "install", "", "u", 1));
}

}  // namespace
}  // namespace talvane::flashing
