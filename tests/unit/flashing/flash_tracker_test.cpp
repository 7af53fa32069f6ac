// The flash task tracker in simulated time: a manual clock drives the progress throttle and the
// clean-up, a hand-moved wall clock stamps the records, and every push is captured.
#include "flashing/flash_tracker.h"

#include <cmath>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "web/api/result_codes.h"

namespace talvane::flashing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Takes the flash task tracker from creating a task, through reports on its miners, to finalising
// it, and checks the stored rows, the pushed messages and when miners become free. A test creates
// a task, asks the tracker for a reporter on its id, sends stages, progress, errors or success,
// then reads the rows with GetTask and the messages with takePushes. Tests that count messages
// first drain the ones left by earlier steps. Both clocks move together through advance, so stamps
// and timed rules agree. The tests at the end need no fixture: they cover JSON key order, MAC
// normalising and progress steps.
class FlashTrackerTest : public ::testing::Test {
 protected:
  // Built in the constructor's body, not its initialiser list: by then the default initialisers of
  // clock and wall have run, and makeTracker hands the clock over.
  FlashTrackerTest() { tracker = makeTracker(); }

  // The callbacks capture the fixture itself, so the tracker must not outlive it. Moving the wall
  // member later is enough to change the stamps, because the callback reads it at each call.
  std::unique_ptr<FirmwareFlashTracker> makeTracker() {
    return std::make_unique<FirmwareFlashTracker>(FlashTrackerOptions{
        .push =
            [this](const nlohmann::json& message) {
              // In the concurrency test eight threads report through one tracker, so appending to
              // the vector needs a lock.
              std::lock_guard lock(pushMu);
              pushes.push_back(message);
            },
        .clock = clock,
        .wallClock = [this] { return wall; },
        .resultMessage = [](std::string_view code) { return web::api::ResultMessage(code); },
    });
  }

  // Moves both clocks: the rule clock runs what comes due.
  void advance(std::chrono::milliseconds by) {
    // The wall clock goes first, so work that comes due inside clock->advance already sees the new
    // time.
    wall += by;
    clock->advance(by);
  }

  // Hands over what has been captured and leaves the vector empty, so the next call returns just
  // the messages sent in between.
  std::vector<nlohmann::json> takePushes() {
    std::lock_guard lock(pushMu);
    return std::exchange(pushes, {});
  }

  // A refused task is recorded as a failure but does not stop the test; the id is then empty and
  // later lookups fail in turn.
  std::string create(const std::vector<std::string>& macs, int parallel = 2) {
    auto id = tracker->CreateTask(macs, "install", "", "https://example.invalid/fw.tar.gz", parallel);
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id ? *id : "";
  }

  // Compares the MAC as given, without normalising it, so callers pass the trimmed upper-case form
  // that the rows hold. If the task or the row is missing, the failure is recorded and an empty
  // row comes back, which lets the caller's other checks run.
  MinerFlashStatus row(const std::string& id, const std::string& mac) {
    auto task = tracker->GetTask(id);
    EXPECT_TRUE(task);
    if (!task) return {};
    for (const auto& r : task->miners)
      if (r.mac == mac) return r;
    ADD_FAILURE() << "no row for " << mac;
    return {};
  }

  // Shared with the tracker: the test keeps this handle to move the time that the tracker goes by.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Starts about 57 years after the epoch, so a stamp left at its default value cannot pass for
  // the current time.
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{} + std::chrono::hours(500'000);
  std::mutex pushMu;
  std::vector<nlohmann::json> pushes;
  // Declared last, so it is destroyed first: its push callback uses pushMu and pushes, which must
  // still exist at that point.
  std::unique_ptr<FirmwareFlashTracker> tracker;
};

// Keeps the order of the rows, which lets callers check the order as well as the content.
std::vector<std::string> macsOf(const FirmwareFlashTaskResponse& task) {
  std::vector<std::string> out;
  for (const auto& r : task.miners) out.push_back(r.mac);
  return out;
}

TEST_F(FlashTrackerTest, ACreatedTaskHasOneQueuedRowPerDistinctNormalisedMACInGivenOrder) {
  // Five strings leave two miners: the third equals the first once trimmed and upper-cased, and
  // the two blank ones are dropped. The first occurrence decides the place, so ...:02 stays ahead
  // of ...:01. The 0 asks for the default parallelism.
  const auto id = create({"aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:01", "  AA:BB:CC:DD:EE:02\t", "", "  "}, 0);
  auto task = tracker->GetTask(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->taskId.size(), 36u);
  EXPECT_EQ(task->status, "running");
  EXPECT_EQ(task->mode, "install");
  EXPECT_EQ(task->maxParallel, 3);
  EXPECT_EQ(task->startedAt, wall);
  EXPECT_FALSE(task->finishedAt);
  EXPECT_THAT(macsOf(*task), ElementsAre("AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:01"));
  for (const auto& r : task->miners) {
    EXPECT_EQ(r.status, "pending");
    EXPECT_EQ(r.stage, "queued");
    EXPECT_EQ(r.progress, 0);
  }
  EXPECT_EQ(task->summary.total, 2);
  EXPECT_EQ(task->summary.pending, 2);

  // Creation sends one message, and its miners_count is the 2 distinct miners, not the 5 strings
  // given.
  auto sent = takePushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"type", "firmware_flash_task_created"},
                                     {"task_id", id},
                                     {"mode", "install"},
                                     {"miners_count", 2}}));
}

TEST_F(FlashTrackerTest, MaxParallelOfZeroOrLessBecomesThree) {
  const std::pair<int, int> cases[] = {{0, 3}, {-4, 3}, {1, 1}, {10, 10}};
  int n = 0;
  for (const auto& [given, stored] : cases) {
    // Each case takes a new MAC (the last digit runs from 0 to 3), because the miners of the
    // earlier cases are still held by running tasks and would be refused as busy.
    auto id = tracker->CreateTask({"AA:00:00:00:00:0" + std::to_string(n++)}, "update", "2.0", "", given);
    ASSERT_TRUE(id);
    EXPECT_EQ(tracker->GetTask(*id)->maxParallel, stored) << "given " << given;
  }
}

TEST_F(FlashTrackerTest, CreateFailsInTheDocumentedOrderAndChangesNothing) {
  // This task keeps running throughout the test, so both its id and its miner stay taken for the
  // cases below.
  ASSERT_TRUE(tracker->CreateTaskWithID("cloud-1", {"AA:00:00:00:00:01"}, "install", "", "u", 1));
  struct Case {
    std::string id;
    std::vector<std::string> macs;
    std::string error;
  };
  // Several cases break two rules at once to show which check comes first. A blank id with no MACs
  // reports the id; the taken id with the held miner reports the id, not the busy miner. The
  // padded id shows that ids are trimmed before they are compared, and the lower-case MAC that
  // miners are normalised before the busy check.
  const Case cases[] = {
      {"   ", {}, "task_id is required"},
      {"", {"AA:00:00:00:00:09"}, "task_id is required"},
      {"cloud-2", {" ", ""}, "no macs"},
      {"cloud-1", {"AA:00:00:00:00:01"}, "task_id already exists"},
      {" cloud-1 ", {"AA:00:00:00:00:09"}, "task_id already exists"},
      {"cloud-2", {"AA:00:00:00:00:09", "aa:00:00:00:00:01"}, std::string(kMinerBusy)},
  };
  for (const auto& c : cases) {
    auto created = tracker->CreateTaskWithID(c.id, c.macs, "install", "", "u", 1);
    ASSERT_FALSE(created) << c.id;
    EXPECT_EQ(created.error().message, c.error) << c.id;
  }
  // Still the one task from the start: no refused call left a task behind.
  EXPECT_EQ(tracker->ListTasks(false).size(), 1u);
  // The busy refusal held nothing: the other MAC is still free.
  EXPECT_TRUE(tracker->CreateTask({"AA:00:00:00:00:09"}, "install", "", "u", 1));

  auto noMacs = tracker->CreateTask({"", "\t"}, "install", "", "u", 1);
  ASSERT_FALSE(noMacs);
  EXPECT_EQ(noMacs.error().message, "no macs");
}

TEST_F(FlashTrackerTest, AMinerIsBusyUntilItsTaskIsFinalised) {
  const auto first = create({"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"});
  // The leading space and lower case show that the busy check works on the normalised MAC. One
  // held miner is enough to refuse the request.
  auto again = tracker->CreateTask({" aa:bb:cc:dd:ee:02"}, "update", "2.0", "", 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kMinerBusy);

  tracker->FinalizeTask(first, "completed");
  // The very request refused above now passes; between the two calls the first task was finalised,
  // and nothing else changed.
  auto later = tracker->CreateTask({" aa:bb:cc:dd:ee:02"}, "update", "2.0", "", 1);
  ASSERT_TRUE(later);
  EXPECT_NE(*later, first);
}

TEST_F(FlashTrackerTest, StageProgressMapsAFractionIntoTheStagesBand) {
  struct Case {
    std::string stage;
    double fraction;
    int progress;
  };
  // A fraction is first limited to 0..1, then spread over the band and cut to a whole number.
  // Uploading runs from 45 to 89, so 0.5 gives 45 + 22 = 67, while 2.0 stops at 89 and -1.0 at 45.
  // For installing, 0.99 gives 90 + 8.91, cut to 98, and NAN counts as the start of the band. Done
  // is 100 whatever the fraction; queued, failed and an unknown stage are 0.
  const Case cases[] = {
      {"downloading", 1.0, 44}, {"uploading", 2.0, 89},  {"uploading", 0.5, 67},  {"uploading", -1.0, 45},
      {"resolving", 0.5, 2},    {"installing", 0.99, 98}, {"installing", NAN, 90}, {"done", 0.1, 100},
      {"queued", 0.9, 0},       {"failed", 1.0, 0},       {"flying", 0.5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(stageProgress(c.stage, c.fraction), c.progress) << c.stage << " " << c.fraction;
}

TEST_F(FlashTrackerTest, ReporterOperationsSetTheRowAsDocumented) {
  const std::string mac = "AA:BB:CC:DD:EE:01";
  const auto id = create({mac});
  auto reporter = tracker->Reporter(id);
  struct Step {
    std::function<void()> report;
    std::string status;
    std::string stage;
    int progress;
  };
  // The steps run in order on one row, so each starts from what the one before left. OnStage puts
  // the progress at the start of the stage's band (resolving 1, installing 90) and derives the
  // status from the stage: queued gives pending, failed gives error, done gives completed, and
  // other names, even unknown ones, give running. Going back from installing to queued shows that
  // progress may fall.
  const Step steps[] = {
      {[&] { reporter->OnStage(" aa:bb:cc:dd:ee:01", "resolving"); }, "running", "resolving", 1},
      {[&] { reporter->OnProgress(mac, "downloading", 1.0); }, "running", "downloading", 44},
      {[&] { reporter->OnStage(mac, "installing"); }, "running", "installing", 90},
      {[&] { reporter->OnStage(mac, "queued"); }, "pending", "queued", 0},
      {[&] { reporter->OnStage(mac, "warming"); }, "running", "warming", 0},
      {[&] { reporter->OnProgress(mac, "warming", 0.5); }, "running", "warming", 0},
      {[&] { reporter->OnStage(mac, "failed"); }, "error", "failed", 0},
      {[&] { reporter->OnStage(mac, "done"); }, "completed", "done", 100},
  };
  for (const auto& step : steps) {
    // Gives each step a wall time of its own, so the check of updatedAt proves that this step
    // stamped the row and not an earlier one.
    advance(1s);
    step.report();
    const auto r = row(id, mac);
    EXPECT_EQ(r.status, step.status) << step.stage;
    EXPECT_EQ(r.stage, step.stage);
    EXPECT_EQ(r.progress, step.progress) << step.stage;
    EXPECT_EQ(r.updatedAt, wall) << step.stage;
  }
  reporter->OnIP(mac, "127.71.0.5");
  EXPECT_EQ(row(id, mac).ip, "127.71.0.5");
  // Versions arrive one at a time (before the upload, once the miner is back); an empty one
  // keeps what the row has.
  reporter->OnVersions(mac, "2.4.1", "");
  reporter->OnVersions(mac, "", "2.5.0");
  EXPECT_EQ(row(id, mac).versionBefore, "2.4.1");
  EXPECT_EQ(row(id, mac).versionAfter, "2.5.0");
  EXPECT_EQ(row(id, mac).stage, "done") << "a version changes no stage";
}

TEST_F(FlashTrackerTest, AnErrorKeepsTheCodeAndItsMessageWithTheDetail) {
  // One miner for each way the message is put together: a known code with a detail, a known code
  // without one, and a code that has no message.
  const auto id = create({"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03"});
  auto reporter = tracker->Reporter(id);
  takePushes();
  reporter->OnError("aa:bb:cc:dd:ee:01", "error:firmware_upload_failed", "HTTP 500: boom");
  reporter->OnError("AA:BB:CC:DD:EE:02", "error:firmware_download_failed", "");
  reporter->OnError("AA:BB:CC:DD:EE:03", "error:miner_on_fire", "smoke");

  const auto first = row(id, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(first.status, "error");
  EXPECT_EQ(first.stage, "failed");
  EXPECT_EQ(first.progress, 0);
  EXPECT_EQ(first.errCode, "error:firmware_upload_failed");
  EXPECT_EQ(first.resultCode, "error:firmware_upload_failed");
  // The text for the code comes first, then a colon and the detail. With an empty detail the colon
  // is left out too, and a code without a text of its own is used as the text.
  EXPECT_EQ(first.errMessage, "Firmware upload to device failed: HTTP 500: boom");
  EXPECT_EQ(row(id, "AA:BB:CC:DD:EE:02").errMessage, "Failed to download firmware");
  EXPECT_EQ(row(id, "AA:BB:CC:DD:EE:03").errMessage, "error:miner_on_fire: smoke");

  auto sent = takePushes();
  // Each error sends a progress message followed by a miner-done message, so three errors make
  // six. The done message carries the code but not the error text.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"type", "firmware_flash_progress"},
                                     {"task_id", id},
                                     {"mac", "AA:BB:CC:DD:EE:01"},
                                     {"status", "error"},
                                     {"stage", "failed"},
                                     {"progress", 0}}));
  EXPECT_EQ(sent[1], (nlohmann::json{{"type", "firmware_flash_miner_done"},
                                     {"task_id", id},
                                     {"mac", "AA:BB:CC:DD:EE:01"},
                                     {"status", "error"},
                                     {"err_code", "error:firmware_upload_failed"}}));
  EXPECT_EQ(tracker->GetTask(id)->summary.failed, 3);
}

TEST_F(FlashTrackerTest, SuccessClearsAnEarlierErrorAndSaysDone) {
  const std::string mac = "AA:BB:CC:DD:EE:01";
  const auto id = create({mac});
  auto reporter = tracker->Reporter(id);
  // Leaves a code, a message and a failed stage in the row, which the success below has to
  // replace.
  reporter->OnError(mac, "error:firmware_upload_failed", "reset");
  takePushes();
  reporter->OnSuccess(mac);
  const auto r = row(id, mac);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.stage, "done");
  EXPECT_EQ(r.progress, 100);
  EXPECT_EQ(r.errCode, "");
  EXPECT_EQ(r.errMessage, "");
  EXPECT_EQ(r.resultCode, "success");
  auto sent = takePushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["type"], "firmware_flash_progress");
  EXPECT_EQ(sent[0]["status"], "completed");
  EXPECT_EQ(sent[0]["progress"], 100);
  // Compared as a whole object, so a leftover err_code key from the earlier error would fail here.
  EXPECT_EQ(sent[1], (nlohmann::json{{"type", "firmware_flash_miner_done"},
                                     {"task_id", id},
                                     {"mac", mac},
                                     {"status", "completed"}}));
}

TEST_F(FlashTrackerTest, ProgressPushesAreThrottledPerMinerButTransitionsAreNot) {
  const std::string a = "AA:BB:CC:DD:EE:01";
  const std::string b = "AA:BB:CC:DD:EE:02";
  const auto id = create({a, b});
  auto reporter = tracker->Reporter(id);
  takePushes();

  // Miner a's first report, at 0 ms, is pushed and starts its 500 ms. The next one, at 100 ms,
  // falls inside them: it updates the row but sends nothing.
  reporter->OnProgress(a, "uploading", 0.1);
  advance(100ms);
  reporter->OnProgress(a, "uploading", 0.5);
  EXPECT_EQ(takePushes().size(), 1u) << "two progress reports 100 ms apart push once";
  EXPECT_EQ(row(id, a).progress, 67) << "the stored row is always current";

  reporter->OnProgress(b, "uploading", 0.2);
  EXPECT_EQ(takePushes().size(), 1u) << "another miner has its own throttle";

  advance(100ms);
  // At 200 ms this is still inside the 500 ms that began at 0, yet it is pushed, and the wait now
  // counts from here.
  reporter->OnStage(a, "installing");
  EXPECT_EQ(takePushes().size(), 1u) << "a stage change always pushes";

  advance(400ms);
  // Now at 600 ms: 600 ms after the first push but 400 ms after the stage change. Silence here
  // proves that the stage change moved the start of the wait.
  reporter->OnProgress(a, "installing", 0.5);
  EXPECT_TRUE(takePushes().empty()) << "the stage change restarted the 500 ms";
  advance(100ms);
  // At 700 ms exactly 500 ms have passed since the stage change, which is enough. The pushed value
  // is 90 + 0.6 × 9 = 95.4, cut to 95.
  reporter->OnProgress(a, "installing", 0.6);
  auto sent = takePushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["progress"], 95);
}

TEST_F(FlashTrackerTest, ReportsForUnknownTasksOrMinersChangeNothingButStillSayDone) {
  const auto id = create({"AA:BB:CC:DD:EE:01"});
  takePushes();
  // A reporter can be had for an id the tracker does not know; its reports then find no row to
  // change.
  auto stranger = tracker->Reporter("no-such-task");
  stranger->OnStage("AA:BB:CC:DD:EE:01", "uploading");
  stranger->OnSuccess("AA:BB:CC:DD:EE:01");
  auto reporter = tracker->Reporter(id);
  reporter->OnError("AA:BB:CC:DD:EE:99", "", "gone");

  EXPECT_EQ(row(id, "AA:BB:CC:DD:EE:01").status, "pending");
  auto sent = takePushes();
  // Two messages from three reports: the stage report sends nothing, and the success and the error
  // send their done message without the progress message that a known row would add.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"type", "firmware_flash_miner_done"},
                                     {"task_id", "no-such-task"},
                                     {"mac", "AA:BB:CC:DD:EE:01"},
                                     {"status", "completed"}}));
  EXPECT_EQ(sent[1], (nlohmann::json{{"type", "firmware_flash_miner_done"},
                                     {"task_id", id},
                                     {"mac", "AA:BB:CC:DD:EE:99"},
                                     {"status", "error"}}))
      << "no err_code key for an empty code";
}

TEST_F(FlashTrackerTest, SnapshotsRecountTheSummaryFromTheRows) {
  // The MACs are given in falling order, so the check below can tell the given order from a sorted
  // one.
  const auto id = create({"AA:00:00:00:00:04", "AA:00:00:00:00:03", "AA:00:00:00:00:02", "AA:00:00:00:00:01"});
  auto reporter = tracker->Reporter(id);
  reporter->OnSuccess("AA:00:00:00:00:04");
  reporter->OnError("AA:00:00:00:00:03", "error:asic_not_found", "");
  reporter->OnStage("AA:00:00:00:00:02", "uploading");
  auto task = tracker->GetTask(id);
  ASSERT_TRUE(task);
  EXPECT_THAT(macsOf(*task), ElementsAre("AA:00:00:00:00:04", "AA:00:00:00:00:03", "AA:00:00:00:00:02",
                                         "AA:00:00:00:00:01"));
  const auto& s = task->summary;
  // The miners are one completed, one failed, one running and one that had no report and stays
  // pending. Comparing the five numbers as one vector shows them all together when any is wrong.
  EXPECT_EQ(std::vector<int>({s.total, s.completed, s.failed, s.running, s.pending}), std::vector<int>({4, 1, 1, 1, 1}));
}

TEST_F(FlashTrackerTest, FinalisingStampsTheTaskLogsPushesAndFreesItsMiners) {
  const auto id = create({"AA:00:00:00:00:01", "AA:00:00:00:00:02"});
  auto reporter = tracker->Reporter(id);
  reporter->OnSuccess("AA:00:00:00:00:01");
  reporter->OnError("AA:00:00:00:00:02", "error:firmware_upload_failed", "");
  takePushes();
  // Separates the end from the start, so that finishedAt cannot pass by holding the start time.
  advance(30s);

  std::vector<std::string> lines;
  {
    const auto sink = log::setSink([&](std::string_view line) { lines.emplace_back(line); });
    tracker->FinalizeTask(id, "partial");
    // An unknown id is ignored without a trace: the checks below find one log line and one push,
    // both for the real task.
    tracker->FinalizeTask("not-a-task", "failed");
  }
  EXPECT_THAT(lines, ElementsAre(::testing::EndsWith("[FirmwareFlash] task " + id + " finished: partial")));

  auto task = tracker->GetTask(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "partial");
  ASSERT_TRUE(task->finishedAt);
  EXPECT_EQ(*task->finishedAt, wall);
  auto sent = takePushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"type", "firmware_flash_task_done"},
                                     {"task_id", id},
                                     {"status", "partial"},
                                     {"summary",
                                      {{"total", 2}, {"completed", 1}, {"failed", 1}, {"running", 0}, {"pending", 0}}}}));
  EXPECT_TRUE(tracker->ListTasks(true).empty());
  EXPECT_EQ(tracker->ListTasks(false).size(), 1u);
  // Asks for both miners in one task: the failed one must be as free as the completed one, or the
  // whole request is refused.
  EXPECT_TRUE(tracker->CreateTask({"AA:00:00:00:00:01", "AA:00:00:00:00:02"}, "install", "", "u", 1));
}

TEST_F(FlashTrackerTest, ListsAreNewestFirstAndActiveOnlyListsRunningTasks) {
  const auto oldest = create({"AA:00:00:00:00:01"});
  advance(1s);
  const auto middle = create({"AA:00:00:00:00:02"});
  const auto newest = create({"AA:00:00:00:00:03"});  // same instant as the middle one
  tracker->FinalizeTask(middle, "failed");
  std::vector<std::string> ids;
  for (const auto& t : tracker->ListTasks(false)) ids.push_back(t.taskId);
  // Middle and newest share a start time, so time alone cannot order them: the one created later
  // comes first.
  EXPECT_THAT(ids, ElementsAre(newest, middle, oldest));
  ids.clear();
  for (const auto& t : tracker->ListTasks(true)) ids.push_back(t.taskId);
  EXPECT_THAT(ids, ElementsAre(newest, oldest));
}

// Tasks are forgotten by the sweep every ten minutes once their end (or, never finished, their
// start) is more than an hour old; their miners become free.
TEST_F(FlashTrackerTest, TheJanitorForgetsTasksAnHourAfterTheyEndedAndNeverARunningOne) {
  // Sweeps run on the manual clock from here on, at 10, 20, 30 minutes and so forth. The ages in
  // the table are chosen around the one at 70 minutes.
  tracker->Start();
  struct Case {
    std::string mac;
    std::optional<std::chrono::minutes> createdAt;
    std::optional<std::chrono::minutes> finalisedAt;
    bool keptAtSeventyMinutes;
  };
  const Case cases[] = {
      {"AA:00:00:00:00:01", 0min, 11min, true},           // finished 59 minutes before the sweep
      {"AA:00:00:00:00:02", 0min, 9min, false},           // finished 61 minutes before
      {"AA:00:00:00:00:03", 0min, std::nullopt, true},    // running for 70 minutes
      {"AA:00:00:00:00:04", 15min, std::nullopt, true},   // running for 55 minutes
  };
  std::map<std::string, std::string> ids;
  std::chrono::minutes now{0};
  // Takes a time counted from the start of the test, not a step, so the calls must go forwards in
  // time.
  auto moveTo = [&](std::chrono::minutes at) {
    advance(at - now);
    now = at;
  };
  // These are the times that occur in the table, in rising order. A case with another time needs
  // it added here, or its task is not created or finalised.
  for (std::chrono::minutes at : {0min, 9min, 11min, 15min}) {
    moveTo(at);
    for (const auto& c : cases) {
      if (c.createdAt == at) ids[c.mac] = create({c.mac});
      // An empty finalisedAt equals no time, so the running cases are left alone. Creation comes
      // first in the loop, so the id is there when it is needed.
      if (c.finalisedAt == at) tracker->FinalizeTask(ids[c.mac], "completed");
    }
  }
  // At this point the task that ended at minute 9 is exactly 60 minutes old, which is not yet more
  // than an hour. A minute later it is 61 and goes, while the one that ended at minute 11 is 59
  // and stays.
  moveTo(69min);
  EXPECT_EQ(tracker->ListTasks(false).size(), 4u) << "reading never deletes; the sweep at 70 minutes does";
  moveTo(70min);
  for (const auto& c : cases) {
    EXPECT_EQ(tracker->GetTask(ids[c.mac]).has_value(), c.keptAtSeventyMinutes) << c.mac;
    // Trying to start a task on the same miner shows whether it is held. The first case matters
    // most here: its task is still listed, yet its miner must already be free.
    auto probe = tracker->CreateTaskWithID("probe-" + c.mac, {c.mac}, "install", "", "u", 1);
    if (c.finalisedAt) {
      EXPECT_TRUE(probe) << c.mac << " stays held after its task ended";
    } else {
      ASSERT_FALSE(probe) << c.mac << " was freed while its task still runs";
      EXPECT_EQ(probe.error().message, kMinerBusy);
    }
  }

  // A task running for hours (one miner after another, up to ten minutes each) keeps its
  // miners and its row, and ends as any other.
  const std::string longRunning = ids["AA:00:00:00:00:03"];
  tracker->Reporter(longRunning)->OnStage("AA:00:00:00:00:03", "installing");
  moveTo(400min);
  ASSERT_TRUE(tracker->GetTask(longRunning)) << "a running task was dropped by age";
  const auto active = tracker->ListTasks(true);
  // Searches the list instead of counting it, because the fourth case's task and the two probes
  // that succeeded are running as well.
  EXPECT_TRUE(std::any_of(active.begin(), active.end(), [&](const auto& t) { return t.taskId == longRunning; }));
  EXPECT_FALSE(tracker->CreateTask({"AA:00:00:00:00:03"}, "install", "", "u", 1));
  tracker->Reporter(longRunning)->OnSuccess("AA:00:00:00:00:03");
  tracker->FinalizeTask(longRunning, "completed");
  auto ended = tracker->GetTask(longRunning);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, "completed");
  EXPECT_EQ(ended->summary.completed, 1);
  auto next = tracker->CreateTask({"AA:00:00:00:00:03"}, "install", "", "u", 1);
  ASSERT_TRUE(next) << "freed when it ended";
  moveTo(470min);
  EXPECT_FALSE(tracker->GetTask(longRunning)) << "forgotten an hour after it ended";

  // Ended at 470 minutes, this task is 530 minutes old at minute 1000, far past the hour. It
  // survives because the sweeps have stopped, not because it is running.
  tracker->FinalizeTask(*next, "failed");
  tracker->Stop();
  moveTo(1000min);
  EXPECT_TRUE(tracker->GetTask(*next)) << "a stopped janitor deletes nothing";
}

// Pushes go out after the tracker's lock is released: a sink that reads the tracker back (as
// the push hub's callers may) must not deadlock.
TEST_F(FlashTrackerTest, ThePushSinkMayReadTheTracker) {
  std::vector<std::size_t> seen;
  // The push callback needs the tracker, which does not exist yet while its options are being
  // built. The pointer is set before the first call that can push.
  FirmwareFlashTracker* self = nullptr;
  FirmwareFlashTracker reentrant(FlashTrackerOptions{
      .push = [&](const nlohmann::json&) { seen.push_back(self->ListTasks(false).size()); },
      .clock = clock,
  });
  self = &reentrant;
  auto id = reentrant.CreateTask({"AA:00:00:00:00:01"}, "install", "", "u", 1);
  ASSERT_TRUE(id);
  auto reporter = reentrant.Reporter(*id);
  reporter->OnProgress("AA:00:00:00:00:01", "uploading", 0.5);
  reporter->OnSuccess("AA:00:00:00:00:01");
  reentrant.FinalizeTask(*id, "completed");
  // Creation sends one message, the progress report one, success two (progress and miner done) and
  // finalising one: 1 + 1 + 2 + 1 = 5.
  EXPECT_EQ(seen.size(), 5u);
}

// Whoever learns that a task ended (its push, or the status route) may start the next task
// on the same miners at once: they are free by the time the end can be seen.
TEST_F(FlashTrackerTest, AMinerIsFreeOnceItsTaskIsSeenToEnd) {
  // Stays empty if the final push does not come, which keeps that failure apart from a refused
  // task.
  std::optional<bool> nextTaskStarted;
  FirmwareFlashTracker* self = nullptr;
  FirmwareFlashTracker tracker(FlashTrackerOptions{
      .push =
          [&](const nlohmann::json& message) {
            // The task started here pushes its own created message through this same callback. The
            // test on the type lets that one pass without starting yet another task.
            if (message.value("type", "") == "firmware_flash_task_done")
              nextTaskStarted = self->CreateTask({"AA:00:00:00:00:01"}, "install", "", "u", 1).has_value();
          },
      .clock = clock,
  });
  self = &tracker;
  auto id = tracker.CreateTask({"AA:00:00:00:00:01"}, "install", "", "u", 1);
  ASSERT_TRUE(id);
  tracker.Reporter(*id)->OnSuccess("AA:00:00:00:00:01");
  tracker.FinalizeTask(*id, "completed");
  ASSERT_TRUE(nextTaskStarted.has_value());
  EXPECT_TRUE(*nextTaskStarted) << "the miner was still held when its task's end was pushed";
}

TEST_F(FlashTrackerTest, ConcurrentReportersEachLeaveTheirRowFinished) {
  std::vector<std::string> macs;
  for (int i = 0; i < 8; ++i) macs.push_back(fmt::format("AA:00:00:00:00:{:02X}", i));
  const auto id = create(macs, 8);
  std::vector<std::thread> workers;
  for (const auto& mac : macs) {
    // Each thread has its own copy of the MAC. The id and the tracker are used by reference, which
    // holds because all threads are joined before the test ends.
    workers.emplace_back([&, mac] {
      auto reporter = tracker->Reporter(id);
      reporter->OnStage(mac, "uploading");
      for (int step = 0; step <= 200; ++step) reporter->OnProgress(mac, "uploading", step / 200.0);
      reporter->OnSuccess(mac);
    });
  }
  // Reads while the reporters write. The result does not matter; the point is that snapshots and
  // updates can overlap.
  for (int i = 0; i < 50; ++i) (void)tracker->ListTasks(false);
  for (auto& w : workers) w.join();
  auto task = tracker->GetTask(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->summary.completed, 8);
  for (const auto& r : task->miners) EXPECT_EQ(r.progress, 100) << r.mac;
}

TEST(FlashTaskJson, KeysComeInTheirOrderAndEmptyOnesAreLeftOut) {
  FirmwareFlashTaskResponse task;
  task.taskId = "t1";
  task.mode = "update";
  task.status = "running";
  task.version = "2.1";
  task.maxParallel = 3;
  // A whole second, so started_at is written without a fraction; the row's stamp is 500 ms later
  // and ends in .5, with no trailing zeros.
  task.startedAt = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'781'627'802);
  task.summary = {.total = 1, .pending = 1};
  task.miners.push_back(MinerFlashStatus{.mac = "AA:00:00:00:00:01", .status = "pending", .stage = "queued",
                                         .updatedAt = task.startedAt + std::chrono::milliseconds(500)});
  const auto j = toJson(task);
  std::vector<std::string> keys;
  // Goes through the object in its stored order, so toJson has to return one that keeps the order
  // of insertion. Sorted keys would put max_parallel before task_id.
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("task_id", "mode", "status", "version", "max_parallel", "started_at", "summary", "miners"));
  EXPECT_EQ(j["started_at"], "2026-06-16T16:36:42Z");
  std::vector<std::string> rowKeys;
  for (const auto& [key, value] : j["miners"][0].items()) rowKeys.push_back(key);
  // Progress is there although it is 0: empty texts are left out, but zero numbers are not.
  EXPECT_THAT(rowKeys, ElementsAre("mac", "status", "stage", "progress", "updated_at"));
  EXPECT_EQ(j["miners"][0]["updated_at"], "2026-06-16T16:36:42.5Z");

  // Fills the fields that were missing above, to show that they appear at their own places, such
  // as ip right after mac, and not at the end.
  task.finishedAt = task.startedAt;
  task.firmwareUrl = "u";
  task.miners[0].ip = "127.71.0.1";
  task.miners[0].errCode = task.miners[0].resultCode = "error:asic_not_found";
  task.miners[0].errMessage = "m";
  task.miners[0].versionBefore = "2.4.1";
  task.miners[0].versionAfter = "2.5.0";
  const auto finished = toJson(task);
  keys.clear();
  for (const auto& [key, value] : finished.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("task_id", "mode", "status", "version", "firmware_url", "max_parallel", "started_at",
                                "finished_at", "summary", "miners"));
  rowKeys.clear();
  for (const auto& [key, value] : finished["miners"][0].items()) rowKeys.push_back(key);
  EXPECT_THAT(rowKeys, ElementsAre("mac", "ip", "status", "stage", "progress", "err_code", "err_message", "result_code",
                                   "version_before", "version_after", "updated_at"));
}

TEST(FlashMAC, IsTrimmedAndUpperCased) {
  EXPECT_EQ(normalizeFlashMAC(" \taa:bb:cc:dd:ee:0f \n"), "AA:BB:CC:DD:EE:0F");
  EXPECT_EQ(normalizeFlashMAC("   "), "");
}

TEST(ProgressCounter, ReportsEveryStepAndOnceMoreAtTheEnd) {
  // The step is 1 % of the total but at least 64 KiB: 1 % of 1000 is 10, so the minimum counts,
  // while 1 % of 100 MiB is exactly 1 MiB.
  EXPECT_EQ(progressStep(1000), 65536);
  EXPECT_EQ(progressStep(100LL * 1024 * 1024), 1024LL * 1024);

  // 1 % of 100,000 is 1,000, so the step is the minimum of 65,536. The first 40,000 stay below it.
  ProgressCounter small(100'000);
  EXPECT_FALSE(small.add(40'000));
  EXPECT_TRUE(small.add(40'000));  // 80,000 read: one step passed
  EXPECT_EQ(small.lastEmit, 80'000);
  EXPECT_FALSE(small.add(20'000));  // 20,000 since the last report, not at the end yet
  EXPECT_TRUE(small.add(0, true));  // the end: the remainder is reported once
  EXPECT_EQ(small.lastEmit, 100'000);
  // Nothing has been read since the last report, so a second end is not reported again.
  EXPECT_FALSE(small.add(0, true));

  ProgressCounter big(200LL * 1024 * 1024);
  int reports = 0;
  // 3,200 pieces of 64 KiB make 200 MiB. The step is 2 MiB, or 32 pieces, so 3,200 / 32 = 100
  // reports.
  for (int i = 0; i < 200 * 16; ++i) reports += big.add(64 * 1024) ? 1 : 0;
  EXPECT_EQ(reports, 100);
  EXPECT_EQ(big.read, big.total);
}

}  // namespace
}  // namespace talvane::flashing
