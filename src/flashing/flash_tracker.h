// Flash tasks: one record per batch of miners being flashed, one status row per miner.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/result.h"

namespace talvane::flashing {

// Error.message of CreateTask when one of the MACs is held by a running task.
inline constexpr std::string_view kMinerBusy = "miner_busy";

// How the flashing code tells the tracker what one miner is doing.
class MinerProgressReporter {
 public:
  virtual ~MinerProgressReporter() = default;
  virtual void OnError(const std::string& mac, const std::string& code, const std::string& detail) = 0;
  virtual void OnIP(const std::string& mac, const std::string& ip) = 0;
  virtual void OnProgress(const std::string& mac, const std::string& stage, double fraction) = 0;
  virtual void OnStage(const std::string& mac, const std::string& stage) = 0;
  virtual void OnSuccess(const std::string& mac) = 0;
  // The firmware version a miner ran before the upload, and the one it answered with after
  // it; an empty version changes nothing.
  virtual void OnVersions(const std::string& mac, const std::string& before, const std::string& after) {
    (void)mac;
    (void)before;
    (void)after;
  }
};

struct MinerFlashStatus {
  std::string mac;
  std::string ip;
  std::string status;  // pending, running, completed, error
  std::string stage;   // queued, resolving, downloading, uploading, installing, done, failed
  int progress = 0;
  std::string errCode;
  std::string errMessage;
  std::string resultCode;
  std::string versionBefore;  // fw_version the miner reported before the upload
  std::string versionAfter;   // fw_version it reported once it answered again
  std::chrono::system_clock::time_point updatedAt{};
};

struct FirmwareFlashTaskSummary {
  int total = 0;
  int completed = 0;
  int failed = 0;
  int running = 0;
  int pending = 0;
};

struct FirmwareFlashTaskResponse {
  std::string taskId;
  std::string mode;    // install or update
  std::string status;  // running, completed, partial, failed
  std::string version;
  std::string firmwareUrl;
  int maxParallel = 0;
  std::chrono::system_clock::time_point startedAt{};
  std::optional<std::chrono::system_clock::time_point> finishedAt;
  FirmwareFlashTaskSummary summary;
  std::vector<MinerFlashStatus> miners;
};

nlohmann::ordered_json toJson(const FirmwareFlashTaskSummary& summary);
nlohmann::ordered_json toJson(const MinerFlashStatus& row);
nlohmann::ordered_json toJson(const FirmwareFlashTaskResponse& task);

// Trimmed and upper-cased.
std::string normalizeFlashMAC(std::string_view mac);

// The overall percentage of a miner at `fraction` (0..1) of `stage`.
int stageProgress(std::string_view stage, double fraction);

// Bytes between two progress callbacks of a transfer of `total` bytes.
std::int64_t progressStep(std::int64_t total);

// Counts the bytes of a transfer and says when a progress callback is due: every `step` bytes,
// and once more at the end when the last callback did not cover all bytes.
struct ProgressCounter {
  std::int64_t read = 0;
  std::int64_t total = 0;
  std::int64_t lastEmit = 0;
  std::int64_t step = 0;

  explicit ProgressCounter(std::int64_t totalBytes) : total(totalBytes), step(progressStep(totalBytes)) {}
  // Adds `n` bytes; true when the caller should report (read, total) now.
  bool add(std::int64_t n, bool atEnd = false);
};

struct FlashTrackerOptions {
  // Where the browser pushes go (absent: no pushes).
  std::function<void(const nlohmann::json&)> push;
  // Measures the progress throttle and runs the janitor.
  std::shared_ptr<Clock> clock;
  // Stamps the records (started_at, updated_at, ...); empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> wallClock;
  // Append-only record of finished tasks; empty: none is kept.
  std::filesystem::path historyFile;
  // The display message of a result code (the REST layer's table); empty: the code itself.
  std::function<std::string(std::string_view)> resultMessage;
  // How often finished tasks are looked for, and how long after its end a task is kept. A
  // running task is kept, and holds its miners, until it is finalised.
  Clock::duration sweepEvery{std::chrono::minutes(10)};
  Clock::duration keepFor{std::chrono::hours(1)};
};

class FlashHistory;

class FirmwareFlashTracker {
 public:
  explicit FirmwareFlashTracker(FlashTrackerOptions options);
  ~FirmwareFlashTracker();
  FirmwareFlashTracker(const FirmwareFlashTracker&) = delete;
  FirmwareFlashTracker& operator=(const FirmwareFlashTracker&) = delete;

  Result<std::string> CreateTask(const std::vector<std::string>& macs, std::string_view mode, std::string_view version,
                                 std::string_view firmwareUrl, int maxParallel);
  Result<> CreateTaskWithID(std::string_view id, const std::vector<std::string>& macs, std::string_view mode,
                            std::string_view version, std::string_view firmwareUrl, int maxParallel);
  [[nodiscard]] std::optional<FirmwareFlashTaskResponse> GetTask(std::string_view id) const;
  [[nodiscard]] std::vector<FirmwareFlashTaskResponse> ListTasks(bool activeOnly) const;
  std::shared_ptr<MinerProgressReporter> Reporter(std::string_view id);
  // Sets the final status, frees the task's miners and records the task in the history.
  void FinalizeTask(std::string_view id, std::string_view status);

  // The history of finished tasks (null when none is kept).
  [[nodiscard]] FlashHistory* History() const;

  // Starts / stops the sweep that forgets old tasks.
  void Start();
  void Stop();

  // One sweep now (the janitor's body).
  void sweep();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvane::flashing
