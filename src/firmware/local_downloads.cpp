/*
 * Runs firmware downloads as background tasks and reports them by polling and by pushed messages.
 * start records a task and queues run on a lane; run asks the cache for the file, and the cache
 * calls back into the downloader only when it has to fetch. Progress flows through onProgress and
 * the end result through finish, both of which update the task entry under mu_ and broadcast after
 * releasing it. A separate count of unfinished runs, under runningMu_, lets stop cancel everything
 * and wait.
 */
#include "firmware/local_downloads.h"

#include <algorithm>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/duration.h"
#include "core/log.h"

namespace talvane::firmware {

namespace fs = std::filesystem;

namespace {

// A source with no bytes is left out, so a task that shared another caller's download yields an
// empty object.
nlohmann::ordered_json sourceStatsJson(std::int64_t proxy, std::int64_t direct) {
  nlohmann::ordered_json stats = nlohmann::ordered_json::object();
  if (proxy != 0) stats["proxy"] = proxy;
  if (direct != 0) stats["direct"] = direct;
  return stats;
}

std::int64_t statOf(const std::map<std::string, std::int64_t>& stats, const char* kind) {
  auto it = stats.find(kind);
  return it == stats.end() ? 0 : it->second;
}

}  // namespace

// Zero or empty optional fields are omitted, so a reader must take a missing key as zero or empty;
// progress and source_stats are written even then.
nlohmann::ordered_json toJson(const DownloadTask& task) {
  nlohmann::ordered_json out;
  out["task_id"] = task.task_id;
  out["status"] = task.status;
  out["progress"] = task.progress;
  if (task.speed_mbps != 0) out["speed_mbps"] = task.speed_mbps;
  if (!task.filename.empty()) out["filename"] = task.filename;
  if (!task.file_path.empty()) out["file_path"] = task.file_path;
  if (!task.error.empty()) out["error"] = task.error;
  if (task.total_bytes != 0) out["total_bytes"] = task.total_bytes;
  if (task.downloaded_bytes != 0) out["downloaded_bytes"] = task.downloaded_bytes;
  out["source_stats"] = sourceStatsJson(task.proxy_bytes, task.direct_bytes);
  out["started_at"] = firmwarecache::rfc3339(task.started_at);
  return out;
}

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The OpenSSL generator does not fail once seeded; fall back to the standard one if it does.
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xab in byte 6
  // becomes 0x4b, 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// Gives the rate since the last accepted sample. A call that comes too early leaves the baseline
// alone, so its bytes count in the next sample.
std::optional<double> SpeedSample::take(Clock::time_point now, std::int64_t done) {
  const auto elapsed = now - at_;
  if (elapsed < kPushEvery) return std::nullopt;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Megabits of 1048576 bits: 5242880 bytes in 2 seconds give 20.
  const double mbps = static_cast<double>(done - bytes_) * 8.0 / 1048576.0 / seconds;
  at_ = now;
  bytes_ = done;
  return mbps;
}

// Every task context derives from root_, so one cancel reaches them all. The lane reads options_
// after the move, so options_ must be initialized first; a lane count of zero or less still gives
// one thread.
LocalDownloads::LocalDownloads(LocalDownloadsOptions options)
    : options_(std::move(options)),
      root_(Context::background().withCancel()),
      lane_({.name = "fw-download", .maxThreads = std::max(1, options_.lanes), .keepIdle = std::chrono::milliseconds(0)}) {}

LocalDownloads::~LocalDownloads() { stop(std::chrono::seconds(10)); }

Clock::time_point LocalDownloads::now() const {
  return options_.clock ? options_.clock->now() : std::chrono::steady_clock::now();
}

void LocalDownloads::broadcast(const nlohmann::json& message) const {
  if (options_.push) options_.push(message);
}

std::string LocalDownloads::fileNameOf(const ResolveResponse& resolved) {
  return resolved.filename.empty() ? extractFilenameFromURL(resolved.github_url) : resolved.filename;
}

// A negative size becomes 0, which the cache takes as unknown and does not check. No digest is
// passed on.
firmwarecache::Wanted LocalDownloads::wantedOf(const ResolveResponse& resolved) {
  return firmwarecache::Wanted{.source = resolved.github_url, .size = std::max<std::int64_t>(0, resolved.file_size)};
}

DownloadTask LocalDownloads::start(const ResolveResponse& resolved) {
  const std::string filename = fileNameOf(resolved);

  DownloadTask task;
  task.task_id = newUUID();
  task.status = "downloading";
  task.filename = filename;
  task.total_bytes = resolved.file_size;
  task.started_at = std::chrono::system_clock::now();
  // The limit runs from here, so time spent queued for a lane thread counts against it.
  const Context context = root_.withTimeout(options_.taskLimit);
  {
    // The entry must exist before the spawn, because run looks it up with at().
    std::unique_lock lock(mu_);
    tasks_.emplace(task.task_id, Entry{task, SpeedSample(now()), context});
  }
  {
    // Counted before the spawn, so stop also waits for tasks still in the queue.
    std::lock_guard lock(runningMu_);
    ++running_;
  }
  lane_.spawn([this, id = task.task_id, want = wantedOf(resolved), filename] { run(id, want, filename); });
  return task;
}

std::optional<DownloadTask> LocalDownloads::get(const std::string& taskId) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.task;
}

void LocalDownloads::onProgress(const std::string& id, std::int64_t done, std::int64_t total) {
  nlohmann::json message;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    DownloadTask& task = it->second.task;
    task.downloaded_bytes = done;
    task.total_bytes = total;
    // Rounds down, so 999 of 1000 bytes shows 99; with an unknown total the last value stays.
    if (total > 0) task.progress = static_cast<int>(done * 100 / total);
    // The counters above change on every call, but a message goes out only when a sample is due.
    // Sampling changes the entry, so it stays under mu_.
    const auto speed = it->second.sample.take(now(), done);
    if (!speed) return;
    task.speed_mbps = *speed;
    message = {{"type", "firmware_download_progress"}, {"task_id", id},
               {"progress", task.progress},           {"speed_mbps", task.speed_mbps},
               {"downloaded_bytes", done},            {"total_bytes", total}};
  }
  // Sent without mu_, so a slow receiver does not block other tasks and one that calls get does
  // not deadlock.
  broadcast(message);
}

void LocalDownloads::run(const std::string& id, const firmwarecache::Wanted& want, const std::string& filename) {
  Context context = Context::background();
  {
    std::shared_lock lock(mu_);
    context = tasks_.at(id).context;
  }
  const auto startedAt = now();
  // Stays empty when the cache already held the file or another caller fetched it; finish uses
  // this to choose its figures.
  std::optional<multidownloader::DownloadResult> result;
  auto fetch = [&](const fs::path& out) -> Result<> {
    if (!options_.download) return fail("no downloader");
    auto downloaded = options_.download(context, want.source, out, [this, id](std::int64_t done, std::int64_t total) {
      onProgress(id, done, total);
    });
    if (!downloaded) return tl::unexpected(downloaded.error());
    // Set before the cache checks size and stores the file, so a filled result does not mean
    // success; finish tests path first.
    result = std::move(*downloaded);
    return {};
  };
  Result<fs::path> path = options_.cache != nullptr ? options_.cache->fetchOnce(context, filename, want, fetch)
                                                    : Result<fs::path>(fail("firmware cache is not initialized"));
  // Comes before the count drops, so once stop returns true the outcomes are recorded and
  // broadcast.
  finish(id, path, result, startedAt);
  context.cancel();  // releases the task's deadline
  {
    std::lock_guard lock(runningMu_);
    --running_;
  }
  runningDone_.notify_all();
}

void LocalDownloads::finish(const std::string& id, const Result<fs::path>& path,
                            const std::optional<multidownloader::DownloadResult>& result, Clock::time_point startedAt) {
  nlohmann::json message;
  if (!path) {
    {
      std::unique_lock lock(mu_);
      DownloadTask& task = tasks_.at(id).task;
      task.status = "error";
      task.error = path.error().message;
    }
    log::info("[DownloadTask {}] Failed: {}", id, path.error().message);
    broadcast({{"type", "firmware_download_error"}, {"task_id", id}, {"error", path.error().message}});
    return;
  }

  // The file came from this task's download, or from another one of the same file that this
  // task waited for (then nothing was fetched here).
  std::int64_t size = 0;
  std::chrono::milliseconds duration{0};
  std::int64_t proxy = 0;
  std::int64_t direct = 0;
  if (result) {
    size = result->TotalSize;
    duration = result->Duration;
    proxy = statOf(result->SourceStats, "proxy");
    direct = statOf(result->SourceStats, "direct");
  } else {
    std::error_code ec;
    size = static_cast<std::int64_t>(fs::file_size(*path, ec));
    // Measured from the start of run, so it includes time spent waiting for the other fetch.
    duration = std::chrono::duration_cast<std::chrono::milliseconds>(now() - startedAt);
  }
  std::string filename;
  {
    std::unique_lock lock(mu_);
    DownloadTask& task = tasks_.at(id).task;
    task.status = "completed";
    // Set outright, since a task that fetched nothing got no progress calls.
    task.progress = 100;
    task.file_path = path->string();
    task.total_bytes = size;
    task.downloaded_bytes = size;
    task.proxy_bytes = proxy;
    task.direct_bytes = direct;
    filename = task.filename;
  }
  log::info("[DownloadTask {}] Completed: {} ({} bytes, {})", id, filename, size, formatDuration(duration));
  nlohmann::json complete = {{"type", "firmware_download_complete"},
                             {"task_id", id},
                             {"file_path", path->string()},
                             {"size", size},
                             {"duration_ms", duration.count()},
                             {"source_stats", nlohmann::json::object()}};
  if (proxy != 0) complete["source_stats"]["proxy"] = proxy;
  if (direct != 0) complete["source_stats"]["direct"] = direct;
  broadcast(complete);
}

// Returns false when tasks are still running at the limit. Queued tasks also pass through run,
// where the cancelled context makes them end without starting a download.
bool LocalDownloads::stop(std::chrono::milliseconds limit) {
  root_.cancel();
  std::unique_lock lock(runningMu_);
  return runningDone_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace talvane::firmware
