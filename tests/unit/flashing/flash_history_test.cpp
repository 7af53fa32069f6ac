// The record of finished flash tasks on disk: it outlives the tracker, shrugs off torn lines and
// stays bounded.
#include "flashing/flash_history.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "flashing/flash_tracker.h"

namespace talvane::flashing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Gives each test its own directory and history file, plus clocks the tests control. Trackers
// built by makeTracker share that file, so a second one sees what an earlier one wrote, which is
// how the tests imitate a restart. The wall time moves only when runTask advances it, so
// timestamps can be compared exactly.
class FlashHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock count and the test name together keep runs apart, so entries left by one run can't
    // appear in another's list.
    dir = fs::temp_directory_path() /
          ("flash-history-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    file = dir / "firmware_history.jsonl";
  }
  void TearDown() override { fs::remove_all(dir); }

  // The lambda reads wall through this on each call, so later changes to wall reach trackers
  // already built; a tracker must therefore not outlive the fixture.
  std::unique_ptr<FirmwareFlashTracker> makeTracker() {
    return std::make_unique<FirmwareFlashTracker>(
        FlashTrackerOptions{.clock = clock, .wallClock = [this] { return wall; }, .historyFile = file.string()});
  }

  // Runs one task to its end: the first MAC succeeds, the others fail.
  std::string runTask(FirmwareFlashTracker& tracker, const std::vector<std::string>& macs, std::string_view status) {
    auto id = tracker.CreateTask(macs, "update", "2.1", "", 2);
    EXPECT_TRUE(id);
    if (!id) return "";
    auto reporter = tracker.Reporter(*id);
    reporter->OnSuccess(macs.front());
    for (std::size_t i = 1; i < macs.size(); ++i) reporter->OnError(macs[i], "error:firmware_upload_failed", "HTTP 500");
    // Moved between creation and finalising so that finished_at differs from started_at: a first
    // task started at 16:36:42 finishes at 16:39:42.
    wall += std::chrono::minutes(3);
    tracker.FinalizeTask(*id, status);
    return *id;
  }

  // Binary mode keeps line endings as they are on disk, which the check on the last byte relies
  // on.
  std::string content() const {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // An entry without task_id yields an empty string instead of throwing, so it shows up as a
  // mismatch in ElementsAre.
  static std::vector<std::string> idsOf(const std::vector<nlohmann::ordered_json>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.value("task_id", ""));
    return out;
  }

  fs::path dir;
  fs::path file;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Seconds since the Unix epoch, equal to 16:36:42 UTC; the timestamps expected in the first test
  // depend on it.
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'781'627'802);
};

TEST_F(FlashHistoryTest, FinishedTasksAreListedNewestFirstByALaterTracker) {
  std::string first;
  std::string second;
  {
    auto tracker = makeTracker();
    first = runTask(*tracker, {"AA:00:00:00:00:01", "AA:00:00:00:00:02"}, "partial");
    second = runTask(*tracker, {"AA:00:00:00:00:03"}, "completed");
    // Left unfinalised when its tracker is destroyed at the end of the block, so it must leave no
    // entry.
    auto running = tracker->CreateTask({"AA:00:00:00:00:04"}, "install", "", "u", 1);
    ASSERT_TRUE(running);
  }
  auto tracker = makeTracker();
  ASSERT_NE(tracker->History(), nullptr);
  auto entries = tracker->History()->list(100);
  ASSERT_TRUE(entries);
  EXPECT_THAT(idsOf(*entries), ElementsAre(second, first)) << "a task never finished is not recorded";

  // Newest comes first, so index 1 is the first task. ordered_json keeps keys in file order, which
  // makes the key check cover order too; the empty URL leaves no firmware_url key.
  const auto& entry = (*entries)[1];
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("task_id", "finished_at", "started_at", "mode", "status", "version", "miners"));
  EXPECT_EQ(entry["status"], "partial");
  EXPECT_EQ(entry["mode"], "update");
  EXPECT_EQ(entry["version"], "2.1");
  EXPECT_EQ(entry["started_at"], "2026-06-16T16:36:42Z");
  EXPECT_EQ(entry["finished_at"], "2026-06-16T16:39:42Z");
  EXPECT_EQ(entry["miners"], nlohmann::ordered_json::parse(R"([
      {"mac": "AA:00:00:00:00:01", "result_code": "success"},
      {"mac": "AA:00:00:00:00:02", "result_code": "error:firmware_upload_failed",
       "err_message": "error:firmware_upload_failed: HTTP 500"}])"));

  auto limited = tracker->History()->list(1);
  ASSERT_TRUE(limited);
  EXPECT_THAT(idsOf(*limited), ElementsAre(second));
}

TEST_F(FlashHistoryTest, ATaskFinalisedTwiceIsRecordedOnceAndUnfinishedMinersKeepTheirStatus) {
  auto tracker = makeTracker();
  auto id = tracker->CreateTask({"AA:00:00:00:00:01", "AA:00:00:00:00:02"}, "install", "", "http://127.71.0.1/fw", 1);
  ASSERT_TRUE(id);
  // Only the first miner reports a stage, so it is recorded as "running", not "uploading", while
  // the untouched second stays "pending".
  tracker->Reporter(*id)->OnStage("AA:00:00:00:00:01", "uploading");
  tracker->FinalizeTask(*id, "failed");
  tracker->FinalizeTask(*id, "failed");
  auto entries = tracker->History()->list(10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]["firmware_url"], "http://127.71.0.1/fw");
  EXPECT_EQ((*entries)[0]["miners"][0]["result_code"], "running");
  EXPECT_EQ((*entries)[0]["miners"][1]["result_code"], "pending");
}

TEST_F(FlashHistoryTest, TornOrForeignLinesAreSkipped) {
  auto tracker = makeTracker();
  const auto kept = runTask(*tracker, {"AA:00:00:00:00:01"}, "completed");
  {
    // The block closes the stream, flushing the text to disk before the tracker appends again.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    // In turn: valid JSON that is no object, a blank line, plain text, an object lacking task_id,
    // and an object cut off without a newline.
    out << "[1,2,3]\n\nnot json at all\n{\"no_task_id\": true}\n{\"task_id\": \"torn\", \"mode\": \"upd";
  }
  // The next entry lands after the torn one, not glued to it.
  const auto after = runTask(*tracker, {"AA:00:00:00:00:02"}, "completed");

  auto later = makeTracker();
  auto entries = later->History()->list(100);
  ASSERT_TRUE(entries);
  EXPECT_THAT(idsOf(*entries), ElementsAre(after, kept));
}

TEST_F(FlashHistoryTest, AMissingFileListsAsEmptyAndNoFileIsKeptWithoutAPath) {
  auto tracker = makeTracker();
  auto entries = tracker->History()->list(100);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());

  // Without historyFile, History() is null, yet creating and finalising tasks must still work.
  FirmwareFlashTracker noHistory(FlashTrackerOptions{.clock = clock});
  EXPECT_EQ(noHistory.History(), nullptr);
  auto id = noHistory.CreateTask({"AA:00:00:00:00:01"}, "install", "", "u", 1);
  ASSERT_TRUE(id);
  noHistory.FinalizeTask(*id, "failed");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(FlashHistoryTest, AFileThatOutgrowsItsLimitKeepsItsNewestHalf) {
  constexpr std::uintmax_t kLimit = 4096;
  FlashHistory history(file, kLimit);
  std::vector<std::string> ids;
  // Each line carries a URL, a MAC and two timestamps, over 100 bytes with its keys, so 60 lines
  // exceed 6000 bytes and force trimming at 4096.
  for (int i = 0; i < 60; ++i) {
    FirmwareFlashTaskResponse task;
    task.taskId = "task-" + std::to_string(i);
    task.mode = "install";
    task.status = "completed";
    task.firmwareUrl = "http://127.71.0.1/firmware.tar.gz";
    task.startedAt = wall;
    task.finishedAt = wall;
    task.miners.push_back(MinerFlashStatus{.mac = "AA:00:00:00:00:01", .resultCode = "success"});
    ASSERT_TRUE(history.append(task));
    ids.push_back(task.taskId);
    // Checked after every append, so the trim has to happen within append itself.
    EXPECT_LE(fs::file_size(file), kLimit) << "after entry " << i;
  }
  // Asking for 1000, more than the 60 written, means a shorter list can only come from trimming.
  auto entries = history.list(1000);
  ASSERT_TRUE(entries);
  ASSERT_FALSE(entries->empty());
  ASSERT_LT(entries->size(), ids.size());
  // What is left is the newest run of entries, in order, without gaps.
  for (std::size_t i = 0; i < entries->size(); ++i)
    EXPECT_EQ((*entries)[i]["task_id"], ids[ids.size() - 1 - i]);
  // The += acts on a temporary copy, leaving file unchanged.
  EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
  EXPECT_EQ(content().back(), '\n');
}

}  // namespace
}  // namespace talvane::flashing
