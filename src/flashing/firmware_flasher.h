// Flashing firmware onto miners: the procedure for one miner (address, firmware from the cache
// or downloaded into it, upload) and the batches that run it for many miners at once, a
// bounded number at a time, reporting every step to the flash task tracker.
//
// A batch runs in the background on threads of its own that end with it; nothing waits idle
// between batches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/settings.h"
#include "core/task_group.h"
#include "firmware/catalog.h"
#include "firmware/firmware_cache.h"
#include "firmware/local_downloads.h"
#include "flashing/miner_upload.h"
#include "miners/asic_service.h"
#include "net/http_client.h"

namespace talvane::flashing {

class FirmwareFlashTracker;
class MinerProgressReporter;

// What the per-miner procedure needs besides the MAC, the API key and the reporter.
struct FirmwareFlashRequest {
  std::string firmwareUrl;
  std::string version;
  std::string asic;
  std::string board;
  std::string memory;
  std::string filename;  // the cache name to use; empty: taken from the URL
  bool keepSettings = false;
  // The miner's firmware version read just before (an update reads it to pick the file);
  // empty: read again before the upload.
  std::string versionBefore;
  // The file's size as the catalog gives it (0: unknown): a cached file of another size is not
  // taken for it, and a download of another size fails.
  std::int64_t expectedSize = 0;
};

// "success" with an empty message, or one of the flashing result codes with its cause.
struct FlashOutcome {
  std::string code;
  std::string message;
};

// Result codes of the flashing procedure.
namespace flashcode {
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kASICNotFound = "error:asic_not_found";
inline constexpr std::string_view kGetMinerInfoFailed = "error:get_miner_info_failed";
inline constexpr std::string_view kFirmwareFileNotFound = "error:firmware_file_not_found";
inline constexpr std::string_view kFirmwareDownloadFailed = "error:firmware_download_failed";
inline constexpr std::string_view kFirmwareUploadFailed = "error:firmware_upload_failed";
// The miner took the file and did not answer again before its deadline.
inline constexpr std::string_view kMinerNotBack = "error:miner_not_back";
// After an update the miner answered, still running another version at its deadline.
inline constexpr std::string_view kFirmwareVersionMismatch = "error:firmware_version_mismatch";
// A miner of the batch was not flashed because the batch stopped early (pilot or failure limit).
inline constexpr std::string_view kBatchStopped = "skipped:batch_stopped";
}  // namespace flashcode

// The number of miners flashed at once: the text as a decimal integer when it is one above 0,
// else 3.
int parseMaxParallel(std::string_view text);

// Opt-in limits of a batch; the defaults change nothing.
struct BatchSafety {
  // The first miner is flashed alone; the others only once it succeeded.
  bool pilot = false;
  // Once this many miners of the batch failed, the ones not yet started are not flashed (0: off).
  int stopAfterFailures = 0;
};

// An install or update batch for a task the tracker already holds.
struct BatchRequest {
  std::string taskId;
  std::vector<std::string> macs;  // as the request gave them; normalised and de-duplicated here
  std::string maxParallel;        // the request's text
  std::string firmwareUrl;        // install
  std::string version;            // update
  BatchSafety safety;
};

// Final status of a task from its miners' result codes: every one "success" -> "completed",
// none -> "failed", otherwise "partial". MACs without a code count as failed.
std::string finalTaskStatus(const std::vector<std::string>& macs,
                            const std::vector<std::pair<std::string, std::string>>& results);

// Whether a miner's reported version is the expected one: compared trimmed, without a leading
// "v" ("v2.5.0" is "2.5.0").
bool sameFirmwareVersion(std::string_view reported, std::string_view expected);

// Reports one miner's outcome: OnSuccess for "success", OnError with the code otherwise.
void reportFirmwareOutcome(MinerProgressReporter& reporter, const std::string& mac, const std::string& code,
                           const std::string& message);

// Uploads a file to a miner (uploadFirmwareTracked in the agent).
using UploadFn = std::function<UploadOutcome(const Context& ctx, const std::string& mac, const std::string& ip,
                                             const std::filesystem::path& file, const std::string& apiKey,
                                             const std::string& password, bool keepSettings,
                                             MinerProgressReporter& reporter)>;

struct FirmwareFlasherOptions {
  miners::ASICService* miners = nullptr;
  SettingsStore* settings = nullptr;
  firmwarecache::FirmwareCache* cache = nullptr;  // null: each download goes to a temporary file
  const firmware::FirmwareCatalog* catalog = nullptr;  // catalog, resolve, proxy-first URL variants
  net::HttpClient* http = nullptr;
  FirmwareFlashTracker* tracker = nullptr;
  // The monitoring service's HTTPS base for the catalog of an update; empty: the catalog's own.
  std::function<std::string()> catalogBase;
  // The file download (the multi-source downloader with the catalog's URL variants when unset).
  firmware::Downloader download;
  // The upload (uploadFirmwareTracked with uploadSettings when unset).
  UploadFn upload;
  UploadSettings uploadSettings;
  // Download, upload and the wait for the miner to come back, of one miner together.
  std::chrono::milliseconds minerDeadline{600'000};
  // After a miner took the file, its identity is read this often until it answers again
  // (with the expected version, for an update) or its deadline passes.
  std::chrono::milliseconds verifyPollEvery{5'000};
  // Reads the firmware version a miner runs (its identity, without credentials); unset: the
  // miner service's identity query.
  std::function<Result<std::string>(const Context& ctx, const std::string& ip)> readVersion;
  // Where files are downloaded when there is no cache or no name; empty: the system's.
  std::filesystem::path tempDir;
};

class FirmwareFlasher {
 public:
  explicit FirmwareFlasher(FirmwareFlasherOptions options);
  ~FirmwareFlasher();  // stops what still runs
  FirmwareFlasher(const FirmwareFlasher&) = delete;
  FirmwareFlasher& operator=(const FirmwareFlasher&) = delete;

  [[nodiscard]] FirmwareFlashTracker* tracker() const { return options_.tracker; }

  // Flashes one miner and returns its result; blocks the calling thread.
  FlashOutcome updateSingleASICFirmwareTracked(const Context& ctx, const std::string& mac, const std::string& apiKey,
                                              MinerProgressReporter& reporter, const FirmwareFlashRequest& request);

  // Start a batch for a task created in the tracker and return at once; the batch reports to
  // the task and finalises it when it ends. Install: the request's URL, keep_settings true.
  // Update: the catalog file that fits each miner.
  void startInstall(BatchRequest batch);
  void startUpdate(BatchRequest batch);
  // The cloud's install: the task's miners one after another with the given request, and no
  // stage reported for a miner before its turn.
  void startSequentialInstall(const std::string& taskId, std::vector<std::string> macs, FirmwareFlashRequest request);

  // The same batches on the calling thread, reporting to `reporter`; they return each miner's
  // result code and the task's final status (the start* calls hand it to the tracker).
  struct BatchOutcome {
    std::vector<std::pair<std::string, std::string>> results;  // (MAC, result code), in the order they ended
    std::string status;                                         // completed, partial or failed
  };
  BatchOutcome runInstallBatch(const BatchRequest& batch, MinerProgressReporter& reporter);
  BatchOutcome runUpdateBatch(const BatchRequest& batch, MinerProgressReporter& reporter);
  BatchOutcome runSequentialInstall(const std::vector<std::string>& macs, const FirmwareFlashRequest& request,
                                    MinerProgressReporter& reporter);

  // Cancels the miners' work in flight and waits up to limit for the batches to end (they
  // finalise their tasks); the miners of a batch started later fail at once. False when some
  // batch was still running when the limit passed.
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Batches running now (for tests and diagnostics).
  [[nodiscard]] int running() const;

 private:
  // The miner's firmware file on disk, downloaded when needed; `temporary` says whether the
  // caller must remove it after the upload.
  Result<std::filesystem::path> obtainFirmware(const Context& ctx, const std::string& mac,
                                               MinerProgressReporter& reporter, const FirmwareFlashRequest& request,
                                               bool& temporary);
  Result<> downloadTo(const Context& ctx, const std::string& url, const std::filesystem::path& out,
                      const std::string& mac, MinerProgressReporter& reporter);
  // After the miner took the file: waits until it answers again (for an update, with the
  // expected version) or its deadline passes, and gives the miner's result.
  FlashOutcome verifyInstall(const Context& minerCtx, const std::string& mac, const std::string& ip,
                             const std::string& expectedVersion, MinerProgressReporter& reporter);
  FlashOutcome updateSingleASICToLatestTracked(const Context& ctx, const std::string& mac,
                                               const std::vector<firmware::FirmwareTree>& catalog,
                                               const std::string& version, const std::string& apiKey,
                                               MinerProgressReporter& reporter);
  // Runs `work` for each MAC, at most n at once, with the batch's opt-in limits; returns the
  // result code of each MAC that got one.
  std::vector<std::pair<std::string, std::string>> runWorkers(
      const std::vector<std::string>& macs, int n, const BatchSafety& safety, MinerProgressReporter& reporter,
      const std::function<FlashOutcome(const std::string& mac)>& work);
  // Runs a batch in the background for the task and finalises the task with its status.
  void startForTask(const std::string& taskId, std::function<BatchOutcome(MinerProgressReporter&)> batch);

  FirmwareFlasherOptions options_;
  Context root_;  // cancelled by Stop

  mutable std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;

  TaskGroup batches_;  // one thread per running batch, ended with it
};

}  // namespace talvane::flashing
