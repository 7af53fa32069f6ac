// What the flashing code writes into its records (the task rows and their snapshots, the pushes
// to the browsers, the history file, the answers to the cloud) quotes text from outside: a
// miner's rejection body, a firmware host's error page, a request relayed by the monitoring
// service, the firmware URL itself. That text is not guaranteed to be UTF-8: it must come out as
// valid JSON and never throw (a throw on a flash worker's thread ends the agent). And a URL may
// carry credentials: the records keep it without them.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/strings.h"
#include "flashing/agent_local_routes.h"
#include "flashing/firmware_flasher.h"
#include "flashing/flash_history.h"
#include "flashing/flash_tracker.h"
#include "multidownloader/multi_downloader.h"

namespace talvane::flashing {
namespace {

namespace fs = std::filesystem;

struct Hostile {
  const char* what;
  std::string bytes;
};

const std::vector<Hostile>& hostileTexts() {
  static const std::vector<Hostile> texts = {
      {"byte order mark of the wrong kind", "\xFF\xFE"},
      {"a character cut in half", "price: 5 \xE2\x82"},
      {"a lone continuation byte", "x\x80y"},
      {"an overlong slash", "\xC0\xAF..\xC0\xAF"},
      {"a surrogate half", "\xED\xA0\x80"},
      {"Latin-1 text", "Fehler: ung\xFCltige Datei"},
      {"control characters and a NUL", std::string("a\x01\x1b[31mred\0b", 13)},
      {"valid text stays as it is", "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC"},
  };
  return texts;
}

// Parses JSON text the strict way a browser or the cloud would.
::testing::AssertionResult isValidJson(const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return ::testing::AssertionFailure() << "not valid JSON: " << text;
  return ::testing::AssertionSuccess();
}

class OutsideTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("outside-text-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

TEST_F(OutsideTextTest, EveryRecordOfAFailedMinerIsValidJson) {
  for (const auto& hostile : hostileTexts()) {
    SCOPED_TRACE(hostile.what);
    std::mutex pushedMu;
    std::vector<std::string> pushed;
    const fs::path historyFile = dir / (std::string("history-") + std::to_string(&hostile - hostileTexts().data()));
    FirmwareFlashTracker tracker(FlashTrackerOptions{
        .push =
            [&](const nlohmann::json& message) {
              std::lock_guard lock(pushedMu);
              pushed.push_back(jsonText(message));
            },
        .historyFile = historyFile});

    auto id = tracker.CreateTask({"02:54:7f:01:00:05"}, "install", "", "http://h/fw.tar.gz", 1);
    ASSERT_TRUE(id);
    auto reporter = tracker.Reporter(*id);
    reporter->OnStage("02:54:7F:01:00:05", "uploading");
    reporter->OnError("02:54:7F:01:00:05", "error:firmware_upload_failed", "HTTP 400: " + hostile.bytes);
    tracker.FinalizeTask(*id, "failed");

    const auto task = tracker.GetTask(*id);
    ASSERT_TRUE(task);
    ASSERT_EQ(task->miners.size(), 1u);
    EXPECT_TRUE(isValidJson(jsonText(toJson(*task))));
    const auto list = tracker.ListTasks(false);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(isValidJson(jsonText(toJson(list.front()))));

    // The cloud's status answer carries the first miner's error.
    const auto status = TryHandleAgentLocalRoute(nullptr, &tracker, "GET", "/api/agent/firmware/status?task_id=" + *id, "");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_TRUE(isValidJson(status->body));
    EXPECT_NE(status->body.find("HTTP 400"), std::string::npos) << status->body;

    {
      std::lock_guard lock(pushedMu);
      EXPECT_GE(pushed.size(), 3u);  // created, progress of the stage and the error, done
      for (const auto& message : pushed) EXPECT_TRUE(isValidJson(message));
    }

    // The history holds the task in one whole line that reads back.
    std::ifstream in(historyFile, std::ios::binary);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_TRUE(isValidJson(line));
    auto entries = tracker.History()->list(10);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().at("task_id"), *id);
  }
}

TEST_F(OutsideTextTest, AnInstallFromTheCloudWithBytesThatAreNotTextIsRefusedInValidJson) {
  FirmwareFlashTracker tracker(FlashTrackerOptions{});
  FirmwareFlasher flasher(FirmwareFlasherOptions{.tracker = &tracker});
  for (const auto& hostile : hostileTexts()) {
    SCOPED_TRACE(hostile.what);
    // The parser's message quotes the bytes it stopped at.
    const std::string body = R"({"task_id": ")" + hostile.bytes + R"(", "macs": ["02:54:7F:01:00:05"]})";
    const auto answer = TryHandleAgentLocalRoute(&flasher, &tracker, "POST", "/api/agent/firmware/install", body);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(isValidJson(answer->body));
    EXPECT_EQ(answer->status, 400) << answer->body;
  }
  EXPECT_TRUE(tracker.ListTasks(false).empty());
}

TEST(OutsideText, AnErrorSummaryIsCutWhereACharacterEnds) {
  // 199 ASCII bytes, then a three-byte character across the 200-byte mark.
  const std::string body = std::string(199, 'e') + "\xE2\x82\xAC" + std::string(50, 'x');
  const std::string summary = multidownloader::detail::summarizeErrorBody(body);
  EXPECT_EQ(summary, std::string(199, 'e') + "…");
  EXPECT_NO_THROW(EXPECT_TRUE(isValidJson(nlohmann::json(summary).dump())));  // strict: throws on a split character
}

TEST_F(OutsideTextTest, CredentialsInTheFirmwareUrlStayOutOfEveryRecord) {
  const fs::path historyFile = dir / "history-credentials";
  std::vector<std::string> pushed;
  FirmwareFlashTracker tracker(FlashTrackerOptions{
      .push = [&](const nlohmann::json& message) { pushed.push_back(jsonText(message)); }, .historyFile = historyFile});
  const std::string url = "http://farmer:hunter2@127.0.0.1:9/fw/fw.tar.gz?token=s3cret";
  auto id = tracker.CreateTask({"02:54:7F:01:00:05"}, "install", "", url, 1);
  ASSERT_TRUE(id);
  tracker.Reporter(*id)->OnError("02:54:7F:01:00:05", "error:firmware_download_failed",
                                 "all sources failed for fw.tar.gz: direct=Get \"" + url + "\": connection refused");
  tracker.FinalizeTask(*id, "failed");

  const auto task = tracker.GetTask(*id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->firmwareUrl, "http://***@127.0.0.1:9/fw/fw.tar.gz?token=***");
  EXPECT_EQ(task->miners.at(0).errMessage.find("hunter2"), std::string::npos) << task->miners.at(0).errMessage;
  EXPECT_NE(task->miners.at(0).errMessage.find("http://***@127.0.0.1:9/fw/fw.tar.gz?token=***"), std::string::npos);

  std::ifstream in(historyFile, std::ios::binary);
  const std::string history((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string answer = TryHandleAgentLocalRoute(nullptr, &tracker, "GET", "/api/agent/firmware/status?task_id=" + *id, "")->body;
  for (const std::string& record : {history, answer, jsonText(toJson(*task))}) {
    EXPECT_EQ(record.find("hunter2"), std::string::npos) << record;
    EXPECT_EQ(record.find("s3cret"), std::string::npos) << record;
  }
  for (const auto& message : pushed) EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

}  // namespace
}  // namespace talvane::flashing
