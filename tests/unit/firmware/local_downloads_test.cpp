#include "firmware/local_downloads.h"

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/task_group.h"
#include "support/captured_log.h"
#include "support/eventually.h"

namespace talvane::firmware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What the downloads pushed to the browsers, in order.
struct Pushes {
  std::mutex mu;
  std::vector<nlohmann::json> messages;
  void add(const nlohmann::json& m) {
    std::lock_guard lock(mu);
    messages.push_back(m);
  }
  std::vector<nlohmann::json> ofType(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (const auto& m : messages) {
      if (m["type"] == type) out.push_back(m);
    }
    return out;
  }
};

class LocalDownloadsTest : public ::testing::Test {
 protected:
  LocalDownloadsTest() { EXPECT_TRUE(cache.Init()); }
  ~LocalDownloadsTest() override { fs::remove_all(root); }

  LocalDownloadsOptions options(Downloader download, int lanes = 4) {
    return LocalDownloadsOptions{.cache = &cache, .catalog = &catalog,
                                 .push = [this](const nlohmann::json& m) { pushes.add(m); }, .lanes = lanes,
                                 .clock = clock, .download = std::move(download)};
  }

  // The task once it has left "downloading" and its last message has gone out.
  static DownloadTask finished(const LocalDownloads& downloads, const std::string& id, Pushes& pushes) {
    EXPECT_TRUE(testsupport::eventually([&] {
      const auto task = downloads.get(id);
      if (!task || task->status == "downloading") return false;
      const char* type = task->status == "completed" ? "firmware_download_complete" : "firmware_download_error";
      for (const auto& m : pushes.ofType(type)) {
        if (m["task_id"] == id) return true;
      }
      return false;
    }));
    return downloads.get(id).value_or(DownloadTask{});
  }

  static Result<multidownloader::DownloadResult> writeFile(const fs::path& out, const std::string& bytes,
                                                            std::map<std::string, std::int64_t> stats) {
    const fs::path temp = out.parent_path() / ("." + out.filename().string() + ".part");
    std::ofstream(temp, std::ios::binary) << bytes;
    fs::rename(temp, out);
    return multidownloader::DownloadResult{out.string(), static_cast<std::int64_t>(bytes.size()), 1500ms, std::move(stats)};
  }

  static fs::path freshFolder() {
    const fs::path root = fs::temp_directory_path() /
                          ("talvane-local-dl-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    return root;
  }

  fs::path root = freshFolder();
  firmwarecache::FirmwareCache cache{root};
  FirmwareCatalog catalog{{}};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Pushes pushes;
};

TEST_F(LocalDownloadsTest, ProgressIsPushedAtMostEveryHalfSecondWithTheSpeedOverThatSpan) {
  constexpr std::int64_t kTotal = 10'000'000;
  struct Step {
    std::chrono::milliseconds at;
    std::int64_t done;
  };
  const std::vector<Step> steps{{100ms, 1'000'000}, {300ms, 2'000'000}, {600ms, 3'000'000},
                                {800ms, 4'000'000}, {1000ms, 5'000'000}, {1100ms, 6'000'000}};
  std::vector<std::pair<std::chrono::milliseconds, std::size_t>> pushedAt;  // step time, pushes so far
  LocalDownloads downloads(options([&](const Context&, const std::string&, const fs::path& out,
                                       multidownloader::ProgressCallback progress) {
    std::chrono::milliseconds now{0};
    for (const auto& step : steps) {
      clock->advance(step.at - now);
      now = step.at;
      progress(step.done, kTotal);
      pushedAt.emplace_back(step.at, pushes.ofType("firmware_download_progress").size());
    }
    return writeFile(out, std::string(16, 'x'), {{"direct", 16}});
  }));
  const auto id =
      downloads.start({.github_url = "https://files.example/fw.bin", .file_size = 16, .filename = "fw.bin"}).task_id;
  finished(downloads, id, pushes);

  const auto progress = pushes.ofType("firmware_download_progress");
  ASSERT_EQ(progress.size(), 2u);
  // Nothing before 0.6 s, one at 0.6 s, nothing at 0.8 or 1.0 s, the next at 1.1 s.
  EXPECT_EQ(pushedAt[1].second, 0u);
  EXPECT_EQ(pushedAt[2].second, 1u);
  EXPECT_EQ(pushedAt[4].second, 1u);
  EXPECT_EQ(pushedAt[5].second, 2u);
  EXPECT_EQ(progress[0]["progress"], 30);
  EXPECT_EQ(progress[0]["downloaded_bytes"], 3'000'000);
  EXPECT_EQ(progress[0]["total_bytes"], kTotal);
  EXPECT_NEAR(progress[0]["speed_mbps"].get<double>(), 3'000'000 * 8.0 / 1048576.0 / 0.6, 1e-9);
  EXPECT_NEAR(progress[1]["speed_mbps"].get<double>(), 3'000'000 * 8.0 / 1048576.0 / 0.5, 1e-9);
}

TEST_F(LocalDownloadsTest, ACompletedTaskCarriesTheResultAndIsPushedOnce) {
  testsupport::LogCapture log;
  LocalDownloads downloads(options([&](const Context&, const std::string& url, const fs::path& out,
                                       multidownloader::ProgressCallback progress) {
    EXPECT_EQ(url, "https://files.example/fw.bin");
    progress(5, 0);  // no size announced
    return writeFile(out, "firmware!", {{"proxy", 9}});
  }));
  const DownloadTask started =
      downloads.start({.github_url = "https://files.example/fw.bin", .file_size = 9, .filename = "x/fw.bin"});
  EXPECT_EQ(started.task_id.size(), 36u);
  EXPECT_EQ(started.status, "downloading");
  EXPECT_EQ(started.total_bytes, 9);

  const auto task = std::optional<DownloadTask>(finished(downloads, started.task_id, pushes));
  EXPECT_EQ(task->status, "completed");
  EXPECT_EQ(task->progress, 100);
  EXPECT_EQ(task->file_path, cache.GetPath("fw.bin").string());
  EXPECT_EQ(task->total_bytes, 9);
  EXPECT_EQ(task->downloaded_bytes, 9);
  const auto json = toJson(*task);
  EXPECT_EQ(json["source_stats"].dump(), R"({"proxy":9})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("task_id", "status", "progress", "filename", "file_path", "total_bytes",
                                           "downloaded_bytes", "source_stats", "started_at"));
  const auto complete = pushes.ofType("firmware_download_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["size"], 9);
  EXPECT_EQ(complete[0]["duration_ms"], 1500);
  EXPECT_EQ(complete[0]["file_path"], task->file_path);
  EXPECT_EQ(complete[0]["source_stats"].dump(), R"({"proxy":9})");
  EXPECT_THAT(log.text(), HasSubstr("[DownloadTask " + started.task_id + "] Completed: x/fw.bin (9 bytes, 1.5s)"));
  EXPECT_TRUE(cache.Has("fw.bin"));
}

TEST_F(LocalDownloadsTest, WithoutAnAnnouncedSizeProgressStaysAtZeroUntilTheEnd) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> reported{false};
  LocalDownloads downloads(options(
      [&](const Context&, const std::string&, const fs::path& out, multidownloader::ProgressCallback progress) {
        progress(4096, 0);
        reported = true;
        released.wait();
        return writeFile(out, "data", {{"direct", 4}});
      }));
  const auto id = downloads.start({.github_url = "https://files.example/a.bin", .filename = "a.bin"}).task_id;
  ASSERT_TRUE(testsupport::eventually([&] { return reported.load(); }));
  const auto during = downloads.get(id);
  EXPECT_EQ(during->status, "downloading");
  EXPECT_EQ(during->progress, 0);
  EXPECT_EQ(during->downloaded_bytes, 4096);
  release.set_value();
  ASSERT_TRUE(testsupport::eventually([&] { return downloads.get(id)->status == "completed"; }));
  EXPECT_EQ(downloads.get(id)->progress, 100);
}

TEST_F(LocalDownloadsTest, AFailedDownloadIsAnErrorTaskWithNothingInTheCache) {
  testsupport::LogCapture log;
  LocalDownloads downloads(options([&](const Context&, const std::string&, const fs::path&,
                                       multidownloader::ProgressCallback) -> Result<multidownloader::DownloadResult> {
    return fail("all sources failed for fw.bin: proxy=HTTP 502: bad gateway; direct=connection refused");
  }));
  const auto id = downloads.start({.github_url = "https://files.example/fw.bin", .filename = "fw.bin"}).task_id;
  const auto task = std::optional<DownloadTask>(finished(downloads, id, pushes));
  EXPECT_EQ(task->status, "error");
  EXPECT_EQ(task->error, "all sources failed for fw.bin: proxy=HTTP 502: bad gateway; direct=connection refused");
  EXPECT_EQ(toJson(*task)["source_stats"].dump(), "{}");
  const auto errors = pushes.ofType("firmware_download_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], task->error);
  EXPECT_THAT(log.text(), HasSubstr("[DownloadTask " + id + "] Failed: all sources failed"));
  EXPECT_TRUE(cache.List()->empty());
}

TEST_F(LocalDownloadsTest, TwoTasksForOneFileFetchItOnceAndBothComplete) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> fetches{0};
  LocalDownloads downloads(options(
      [&](const Context&, const std::string&, const fs::path& out, multidownloader::ProgressCallback) {
        ++fetches;
        released.wait();
        return writeFile(out, "shared", {{"proxy", 6}});
      }));
  const ResolveResponse resolved{.github_url = "https://files.example/s.bin", .filename = "s.bin"};
  const auto first = downloads.start(resolved).task_id;
  ASSERT_TRUE(testsupport::eventually([&] { return fetches.load() == 1; }));
  const auto second = downloads.start(resolved).task_id;
  ASSERT_TRUE(testsupport::eventually([&] { return cache.fetchesWaiting() == 1u; }));
  release.set_value();
  // A task reads "completed" a moment before its message goes out: wait for both.
  ASSERT_TRUE(testsupport::eventually([&] {
    return downloads.get(first)->status == "completed" && downloads.get(second)->status == "completed" &&
           pushes.ofType("firmware_download_complete").size() == 2u;
  }));
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(downloads.get(second)->total_bytes, 6);
  EXPECT_EQ(downloads.get(second)->file_path, downloads.get(first)->file_path);
}

TEST_F(LocalDownloadsTest, StopCancelsTheDownloadsInFlight) {
  std::atomic<bool> running{false};
  LocalDownloads downloads(options(
      [&](const Context& ctx, const std::string&, const fs::path&,
          multidownloader::ProgressCallback) -> Result<multidownloader::DownloadResult> {
        running = true;
        std::promise<void> cancelled;
        auto registration = ctx.onCancel([&] { cancelled.set_value(); });
        cancelled.get_future().wait();
        return tl::unexpected(Error{"context canceled", ErrorKind::Cancelled});
      }));
  const auto id = downloads.start({.github_url = "https://files.example/c.bin", .filename = "c.bin"}).task_id;
  ASSERT_TRUE(testsupport::eventually([&] { return running.load(); }));
  EXPECT_TRUE(downloads.stop(testsupport::kWaitLimit));
  EXPECT_EQ(downloads.get(id)->status, "error");
  EXPECT_EQ(downloads.get(id)->error, "context canceled");
}

// Downloads have a lane of their own: at most `lanes` run, the others wait in order, reading
// "downloading" at 0 %, and none of them needs a thread from anywhere else.
TEST_F(LocalDownloadsTest, DownloadsBeyondTheLaneWaitInOrder) {
  std::mutex mu;
  std::vector<std::string> begun;
  std::map<std::string, std::shared_ptr<std::promise<void>>> releases;
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) releases[name] = std::make_shared<std::promise<void>>();
  LocalDownloads downloads(options(
      [&](const Context&, const std::string& url, const fs::path& out, multidownloader::ProgressCallback) {
        const std::string name = url.substr(url.rfind('/') + 1);
        std::shared_future<void> release;
        {
          std::lock_guard lock(mu);
          begun.push_back(name);
          release = releases.at(name)->get_future().share();
        }
        release.wait();
        return writeFile(out, name, {{"direct", 5}});
      },
      2));
  auto begunNow = [&] {
    std::lock_guard lock(mu);
    return begun;
  };
  std::vector<std::string> ids;
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
    ids.push_back(downloads.start({.github_url = std::string("https://files.example/") + name, .filename = name}).task_id);
  }
  ASSERT_TRUE(testsupport::eventually([&] { return begunNow().size() == 2u; }));
  EXPECT_THAT(begunNow(), ::testing::UnorderedElementsAre("a.bin", "b.bin"));
  for (std::size_t i = 2; i < ids.size(); ++i) {
    const auto waiting = downloads.get(ids[i]);
    EXPECT_EQ(waiting->status, "downloading");
    EXPECT_EQ(waiting->progress, 0);
  }
  releases["b.bin"]->set_value();
  ASSERT_TRUE(testsupport::eventually([&] { return begunNow().size() == 3u; }));
  EXPECT_EQ(begunNow()[2], "c.bin") << "the waiting downloads start in the order they were asked for";
  releases["a.bin"]->set_value();
  releases["c.bin"]->set_value();
  releases["d.bin"]->set_value();
  for (const auto& id : ids) EXPECT_EQ(finished(downloads, id, pushes).status, "completed");
}

TEST_F(LocalDownloadsTest, AFileOfAnotherSizeThanResolvedIsAnErrorAndNotCached) {
  LocalDownloads downloads(options([&](const Context&, const std::string&, const fs::path& out,
                                       multidownloader::ProgressCallback) { return writeFile(out, "short", {{"direct", 5}}); }));
  const auto id = downloads.start({.github_url = "https://files.example/fw.bin", .file_size = 4096, .filename = "fw.bin"}).task_id;
  const auto task = finished(downloads, id, pushes);
  EXPECT_EQ(task.status, "error");
  EXPECT_THAT(task.error, HasSubstr("fw.bin has 5 bytes, 4096 were announced"));
  EXPECT_FALSE(cache.Has("fw.bin"));
}

TEST(DownloadTaskIds, AreVersion4UUIDs) {
  const std::string a = newUUID();
  const std::string b = newUUID();
  EXPECT_NE(a, b);
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

}  // namespace
}  // namespace talvane::firmware
