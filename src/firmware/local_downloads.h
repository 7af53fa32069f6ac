// Downloads into the firmware cache started from the web interface: the task store the browser
// polls, the download of each task on a lane of its own (a few at a time, the others wait in
// order), and the progress, completion and error messages pushed to the open pages (progress at
// most every 0.5 s per task).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "core/task_group.h"
#include "firmware/catalog.h"
#include "firmware/firmware_cache.h"
#include "multidownloader/multi_downloader.h"
#include "net/http_client.h"

namespace talvane::firmware {

struct DownloadTask {
  std::string task_id;
  std::string status;  // "downloading", "completed" or "error"
  int progress = 0;
  double speed_mbps = 0;
  std::string filename;
  std::string file_path;
  std::string error;
  std::int64_t total_bytes = 0;
  std::int64_t downloaded_bytes = 0;
  std::int64_t proxy_bytes = 0;   // source_stats.proxy
  std::int64_t direct_bytes = 0;  // source_stats.direct
  std::chrono::system_clock::time_point started_at;
};
nlohmann::ordered_json toJson(const DownloadTask& task);

// A random (version 4) UUID in its 36-character text form.
std::string newUUID();

// The speed sample of one download: progress is pushed when at least 0.5 s have passed since
// the last sample (the first sample is the start), with the speed over that span.
class SpeedSample {
 public:
  static constexpr auto kPushEvery = std::chrono::milliseconds(500);

  explicit SpeedSample(Clock::time_point start) : at_(start) {}
  // The speed in megabits per second to push now, or nothing when the last sample is too recent.
  std::optional<double> take(Clock::time_point now, std::int64_t done);

 private:
  Clock::time_point at_;
  std::int64_t bytes_ = 0;
};

// Fetches url into out, reporting (done, total) as it goes.
using Downloader = std::function<Result<multidownloader::DownloadResult>(
    const Context& ctx, const std::string& url, const std::filesystem::path& out,
    multidownloader::ProgressCallback progress)>;

// The multi-source downloader (2 MiB ranges, 2 workers per source, 600 s per request) with the
// catalog's proxy-first URL variants.
Downloader multiSourceDownloader(net::HttpClient& http, const FirmwareCatalog* catalog);

struct LocalDownloadsOptions {
  firmwarecache::FirmwareCache* cache = nullptr;
  const FirmwareCatalog* catalog = nullptr;  // resolve and the proxy-first URL variants
  // Where messages for the open pages go (the push hub's BroadcastJSON).
  std::function<void(const nlohmann::json&)> push;
  // Downloads running at once; the ones beyond wait in order (their task reads "downloading"
  // at 0 %). A download can take half an hour: they never hold the agent's shared threads.
  int lanes = 4;
  std::shared_ptr<Clock> clock;  // times the speed samples; unset: the steady clock
  std::chrono::milliseconds taskLimit{std::chrono::minutes(30)};
  // The download itself (multiSourceDownloader in the agent).
  Downloader download;
};

class LocalDownloads {
 public:
  explicit LocalDownloads(LocalDownloadsOptions options);
  ~LocalDownloads();  // stops what still runs
  LocalDownloads(const LocalDownloads&) = delete;
  LocalDownloads& operator=(const LocalDownloads&) = delete;

  [[nodiscard]] const FirmwareCatalog& catalog() const { return *options_.catalog; }
  [[nodiscard]] firmwarecache::FirmwareCache& cache() const { return *options_.cache; }

  // The name the resolved file is cached under (the service's, else the URL's) and what the
  // cache must hold under it: the file from that URL, of the announced size.
  static std::string fileNameOf(const ResolveResponse& resolved);
  static firmwarecache::Wanted wantedOf(const ResolveResponse& resolved);

  // Creates a task for the resolved file and queues its download; returns the task as created.
  DownloadTask start(const ResolveResponse& resolved);
  // A consistent copy of a task.
  [[nodiscard]] std::optional<DownloadTask> get(const std::string& taskId) const;
  // Cancels the downloads in flight and waits up to limit for them to end; false if some
  // were still running then. Later starts fail at once.
  bool stop(std::chrono::milliseconds limit);

 private:
  struct Entry {
    DownloadTask task;
    SpeedSample sample;
    Context context;
  };
  void run(const std::string& id, const firmwarecache::Wanted& want, const std::string& filename);
  void onProgress(const std::string& id, std::int64_t done, std::int64_t total);
  void finish(const std::string& id, const Result<std::filesystem::path>& path,
              const std::optional<multidownloader::DownloadResult>& result, Clock::time_point startedAt);
  [[nodiscard]] Clock::time_point now() const;
  void broadcast(const nlohmann::json& message) const;

  LocalDownloadsOptions options_;
  Context root_;

  mutable std::shared_mutex mu_;  // the store and every task's fields
  std::map<std::string, Entry> tasks_;

  std::mutex runningMu_;
  std::condition_variable runningDone_;
  int running_ = 0;  // queued or running

  // Last: its threads use everything above, so it is joined first.
  TaskGroup lane_;
};

}  // namespace talvane::firmware
