/*
 * Installs firmware on miners in background batches and reports each step to the task's reporter.
 * The start methods wrap a batch for startForTask, which runs it on a thread of batches_, hands it
 * the reporter and finalises the task with the status it returns. Install and update batches
 * spread their miners over runWorkers, while the sequential install takes them one by one. All
 * three end in updateSingleASICFirmwareTracked, which finds the address, obtains the file, uploads
 * it and polls the miner until it answers with an acceptable version. Work hangs on root_, which
 * Stop cancels before it waits for running_ to reach zero.
 */
#include "flashing/firmware_flasher.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"
#include "flashing/flash_tracker.h"
#include "platform/temp_file.h"

namespace talvane::flashing {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultParallel = 3;

// Stands in for the tracker's reporter when a task is not (or no longer) held.
class NoReporter final : public MinerProgressReporter {
 public:
  // OnVersions needs no override, because the base class already gives it a body; the methods here
  // do nothing, so a batch can report without checking for a missing task.
  void OnError(const std::string&, const std::string&, const std::string&) override {}
  void OnIP(const std::string&, const std::string&) override {}
  void OnProgress(const std::string&, const std::string&, double) override {}
  void OnStage(const std::string&, const std::string&) override {}
  void OnSuccess(const std::string&) override {}
};

// The task's miners: normalised, without blanks and repeats, in first-occurrence order.
std::vector<std::string> distinctMACs(const std::vector<std::string>& macs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& mac : macs) {
    // Normalising comes before the set lookup, so two spellings of one address count once.
    // Otherwise the miner would be flashed twice in the same batch.
    std::string normal = normalizeFlashMAC(mac);
    if (normal.empty() || !seen.insert(normal).second) continue;
    out.push_back(std::move(normal));
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// Waits `wait`, or less when the context's deadline comes first or it is cancelled; false when
// the context is over.
bool pause(const Context& ctx, std::chrono::milliseconds wait) {
  std::mutex mu;
  std::condition_variable wake;
  bool cancelled = false;
  // The flag is set under mu so that a cancellation cannot fall between the waiter's check and its
  // sleep. The registration is declared after mu, wake and cancelled, and so is destroyed before
  // the objects its callback uses.
  const auto registration = ctx.onCancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    wake.notify_all();
  });
  auto until = Context::Clock::now() + wait;
  // With an interval of 5 s and 2 s left to the deadline the wait lasts 2 s, and the result is
  // false because the context is over by then.
  if (const auto deadline = ctx.deadline()) until = std::min(until, *deadline);
  std::unique_lock lock(mu);
  wake.wait_until(lock, until, [&] { return cancelled; });
  lock.unlock();
  return !ctx.expired();
}

// "600s", "2.5s", "0.25s": the deadline as the miner's result states it.
std::string secondsText(std::chrono::milliseconds d) {
  // 2500 ms becomes "2.500" and then "2.5"; 600000 ms becomes "600.000", then "600." and "600".
  // The fixed decimals matter: the stripping of zeros stops at the point and cannot reach those of
  // 600.
  std::string text = fmt::format("{:.3f}", static_cast<double>(d.count()) / 1000.0);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

// The result is a view into the argument, so the caller's text must outlive it. One leading "v" is
// removed, not several.
std::string_view bareVersion(std::string_view version) {
  version = text::trim(version);
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  return version;
}

}  // namespace

// "v1.4.0" equals " 1.4.0", but apart from the prefix letter the case counts. An empty or bare "v"
// report matches nothing, not even an empty expectation, so a miner that names no version is not
// taken for updated.
bool sameFirmwareVersion(std::string_view reported, std::string_view expected) {
  const std::string_view a = bareVersion(reported);
  return !a.empty() && a == bareVersion(expected);
}

int parseMaxParallel(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts a minus sign but no plus, so a plus is taken off first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // The whole text has to be one positive int: "+4" gives 4, while "", "0", "-2", "4x", " 4" and a
  // number too large for int give the default of 3.
  if (digits.empty() || ec != std::errc() || ptr != end || value <= 0) return kDefaultParallel;
  return value;
}

// Counts over the requested miners, not over the results, so a miner without a result weighs as
// not done. Of three miners, three successes give completed, two give partial and none gives
// failed; an empty list is failed too.
std::string finalTaskStatus(const std::vector<std::string>& macs,
                            const std::vector<std::pair<std::string, std::string>>& results) {
  std::size_t succeeded = 0;
  for (const auto& mac : macs) {
    const bool ok = std::any_of(results.begin(), results.end(), [&](const auto& r) {
      return r.first == mac && r.second == flashcode::kSuccess;
    });
    if (ok) ++succeeded;
  }
  if (!macs.empty() && succeeded == macs.size()) return "completed";
  if (succeeded == 0) return "failed";
  return "partial";
}

// The one place where an outcome becomes the miner's end state in the task. Miners skipped by a
// stopped batch also go through OnError, with their own code.
void reportFirmwareOutcome(MinerProgressReporter& reporter, const std::string& mac, const std::string& code,
                           const std::string& message) {
  if (code == flashcode::kSuccess) {
    reporter.OnSuccess(mac);
  } else {
    reporter.OnError(mac, code, message);
  }
}

// Fills in only the hooks the caller left unset, and only when the service behind them is there. A
// hook that stays empty is handled where it is used: no downloader or uploader fails the miner, no
// version reader skips the polling after the upload. The hooks keep plain pointers to the
// services, which must therefore outlive this object.
FirmwareFlasher::FirmwareFlasher(FirmwareFlasherOptions options)
    : options_(std::move(options)),
      root_(Context::background().withCancel()),
      batches_({.name = "flash", .keepIdle = std::chrono::milliseconds(0)}) {
  if (!options_.download && options_.http != nullptr) {
    options_.download = firmware::multiSourceDownloader(*options_.http, options_.catalog);
  }
  if (!options_.readVersion && options_.miners != nullptr) {
    options_.readVersion = [miners = options_.miners](const Context& ctx, const std::string& ip) -> Result<std::string> {
      auto info = miners->getMinerInfoCtx(ctx, ip);
      if (!info) return tl::unexpected(info.error());
      return std::move(info->FwVersion);
    };
  }
  if (!options_.upload && options_.miners != nullptr) {
    options_.upload = [miners = options_.miners, settings = options_.uploadSettings](
                          const Context& ctx, const std::string& mac, const std::string& ip, const fs::path& file,
                          const std::string& apiKey, const std::string& password, bool keepSettings,
                          MinerProgressReporter& reporter) {
      return uploadFirmwareTracked(ctx, *miners, mac, ip, file, apiKey, password, keepSettings, reporter, settings);
    };
  }
}

// The batch threads use this object's members, so they are cancelled and given up to 30 s to end
// before the members are destroyed.
FirmwareFlasher::~FirmwareFlasher() { Stop(std::chrono::seconds(30)); }

// Counts batches that are started and not yet finished, not miners.
int FirmwareFlasher::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// ---- one miner

Result<> FirmwareFlasher::downloadTo(const Context& ctx, const std::string& url, const fs::path& out,
                                     const std::string& mac, MinerProgressReporter& reporter) {
  if (!options_.download) return fail("no downloader");
  // The callback refers to the caller's reporter and mac, so the downloader must not use it after
  // returning. Progress is a fraction: 5 of 20 bytes report 0.25, and an unknown total reports 0.
  auto downloaded = options_.download(ctx, url, out, [&reporter, &mac](std::int64_t done, std::int64_t total) {
    reporter.OnProgress(mac, "downloading",
                        total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0);
  });
  if (!downloaded) return tl::unexpected(downloaded.error());
  return {};
}

Result<fs::path> FirmwareFlasher::obtainFirmware(const Context& ctx, const std::string& mac,
                                                 MinerProgressReporter& reporter, const FirmwareFlashRequest& request,
                                                 bool& temporary) {
  // Cleared first so that an error return leaves nothing to remove. Each successful return sets
  // it, which makes the caller the owner of the returned path.
  temporary = false;
  // The cloud may name the file; a name that is not a plain file name is never used as one.
  std::string name = firmwarecache::cacheName(trimmed(request.filename)).value_or("");
  // When neither the request nor the URL gives a usable name, the cache is passed over, unless the
  // catalog supplies one further down.
  if (name.empty()) name = firmwarecache::cacheName(firmware::extractFilenameFromURL(request.firmwareUrl)).value_or("");
  auto* cache = options_.cache;
  // Two different files can share a name: a cached one is taken only when it is this one.
  firmwarecache::Wanted want{.source = request.firmwareUrl, .size = std::max<std::int64_t>(0, request.expectedSize)};

  // The miner gets a private link to the cached file, which stays this file even if the entry
  // is replaced or deleted while the upload runs; it is removed after the upload.
  if (cache != nullptr && !name.empty()) {
    // This first look asks for the request's own URL, so a hit saves both the catalog lookup and
    // the download. An error ends the miner's install; an empty result means that the cache has no
    // matching file.
    auto pinned = cache->pin(name, want);
    if (!pinned) return tl::unexpected(pinned.error());
    if (*pinned) {
      // A hit still goes through the downloading stage and reports it full, so that the page shows
      // the same course as after a real download.
      reporter.OnStage(mac, "downloading");
      reporter.OnProgress(mac, "downloading", 1.0);
      temporary = true;
      return **pinned;
    }
  }

  reporter.OnStage(mac, "downloading");
  std::string url = request.firmwareUrl;
  // The catalog is asked only when all four fields are known, which is the update path. If there
  // is no build name or the lookup fails, the request's URL stays in use.
  if (!request.version.empty() && !request.asic.empty() && !request.board.empty() && !request.memory.empty() &&
      options_.catalog != nullptr && options_.settings != nullptr) {
    const std::string buildName = options_.settings->GetConfig().BuildName;
    if (!buildName.empty()) {
      auto resolved = options_.catalog->Resolve(buildName, request.version, request.asic, request.board, request.memory);
      if (resolved) {
        url = resolved->github_url;
        // The cache tells files apart by their source, so want has to follow the new URL; with the
        // old one, the pin after the download would look for a different file.
        want.source = url;
        if (resolved->file_size > 0) want.size = resolved->file_size;
        if (auto resolvedName = firmwarecache::cacheName(resolved->filename)) name = *resolvedName;
      }
    }
  }

  if (cache != nullptr && !name.empty()) {
    // Miners that need the same file share one download; each gets the complete file. A
    // download of another file of the same name can replace the entry between the fetch and
    // the link: then this one is fetched again.
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
      bool fetched = false;
      // The download lambda reports progress for this miner only if its own call does the
      // fetching. A miner served by another's download leaves fetched false and gets its full
      // progress after the pin.
      auto path = cache->fetchOnce(
          ctx, name, want, [&](const fs::path& out) { return downloadTo(ctx, url, out, mac, reporter); }, &fetched);
      // A failed download ends the attempt at once; the rounds repeat only when the fetch
      // succeeded but the entry no longer matched at the pin.
      if (!path) return tl::unexpected(path.error());
      auto pinned = cache->pin(name, want);
      if (!pinned) return tl::unexpected(pinned.error());
      if (*pinned) {
        if (!fetched) reporter.OnProgress(mac, "downloading", 1.0);
        temporary = true;
        return **pinned;
      }
    }
    return failf("firmware file {} was replaced by another download of that name {} times", name, kRounds);
  }

  // Nowhere to keep it: a file of our own in the temporary folder, removed after the upload.
  std::error_code ec;
  fs::path dir = options_.tempDir;
  if (dir.empty()) dir = fs::temp_directory_path(ec);
  // ec can only be set by the lookup of the system's temporary folder; with a configured folder it
  // is still clear here.
  if (ec) return failf("temporary folder: {}", ec.message());
  auto file = platform::createUniqueFile(dir, "firmware_", ".tar.gz");
  if (!file) return tl::unexpected(file.error());
  if (auto downloaded = downloadTo(ctx, url, *file, mac, reporter); !downloaded) {
    // The caller gets no path on failure, so the partial file has to go here. The result of the
    // removal is ignored in favour of the download's error.
    fs::remove(*file, ec);
    return tl::unexpected(downloaded.error());
  }
  temporary = true;
  return *file;
}

// Takes one miner through address, file, upload and verification and returns how it ended. It
// reports stages and progress but not the end state; the caller passes the outcome to
// reportFirmwareOutcome, so that it is reported once.
FlashOutcome FirmwareFlasher::updateSingleASICFirmwareTracked(const Context& ctx, const std::string& mac,
                                                             const std::string& apiKey,
                                                             MinerProgressReporter& reporter,
                                                             const FirmwareFlashRequest& request) {
  const std::string ip = options_.miners != nullptr ? options_.miners->GetIPByMAC(mac) : std::string();
  if (ip.empty()) return {std::string(flashcode::kASICNotFound), ""};
  reporter.OnIP(mac, ip);
  const std::string password = options_.settings != nullptr ? options_.settings->GetASICPassword() : std::string();

  // Download and upload together end at the miner's deadline.
  const Context minerCtx = ctx.withTimeout(options_.minerDeadline);
  bool temporary = false;
  auto file = obtainFirmware(minerCtx, mac, reporter, request, temporary);
  if (!file) return {std::string(flashcode::kFirmwareDownloadFailed), file.error().message};
  // A downloaded temporary file, or the cache's hold on its file, goes whatever way the upload ends.
  const platform::RemoveOnExit cleanup(temporary ? *file : fs::path());

  // What the miner runs now, to show beside what it runs after the install.
  std::string versionBefore = request.versionBefore;
  // The version is for display: if it cannot be read, the install goes on with an empty one. The
  // update path already knows it and saves the miner a request.
  if (versionBefore.empty() && options_.readVersion) {
    if (auto version = options_.readVersion(minerCtx, ip)) versionBefore = std::move(*version);
  }
  reporter.OnVersions(mac, versionBefore, "");

  reporter.OnStage(mac, "uploading");
  if (!options_.upload) return {std::string(flashcode::kFirmwareUploadFailed), "no uploader"};
  UploadOutcome uploaded =
      options_.upload(minerCtx, mac, ip, *file, apiKey, password, request.keepSettings, reporter);
  // Accepted, or taken whole without an answer: either way the miner may be installing, and
  // only the miner itself can say how that ended.
  if (uploaded.code != flashcode::kSuccess && !uploaded.delivered) {
    return {std::move(uploaded.code), std::move(uploaded.message)};
  }
  // Only a cancellation ends here. If the deadline has passed instead, verifyInstall stops at its
  // first pause and reports the miner as not back.
  if (minerCtx.cancelled()) return {std::string(flashcode::kFirmwareUploadFailed), "cancelled"};
  return verifyInstall(minerCtx, mac, ip, trimmed(request.version), reporter);
}

// Polls until the miner shows an acceptable version or its deadline ends. With "1.3" expected, the
// answers "v1.2", none, "v1.3" are a success; "v1.2" up to the deadline is a version mismatch;
// "v1.2" and then silence is a miner that did not come back.
FlashOutcome FirmwareFlasher::verifyInstall(const Context& minerCtx, const std::string& mac, const std::string& ip,
                                            const std::string& expectedVersion, MinerProgressReporter& reporter) {
  reporter.OnStage(mac, "installing");
  // With no way to ask the miner, the delivered upload has to count as success.
  if (!options_.readVersion) return {std::string(flashcode::kSuccess), ""};
  // The version of the last poll that got an answer; reset by a poll that got none, so that a
  // miner seen with its old version and then silent for good reads as not back.
  std::optional<std::string> lastSeen;
  // A miner that has just taken the file still answers from its old firmware for a moment:
  // the first look comes one interval after the upload.
  while (pause(minerCtx, options_.verifyPollEvery)) {
    auto version = options_.readVersion(minerCtx, ip);
    if (minerCtx.expired()) break;  // a poll cut short by the deadline tells nothing
    if (!version) {
      lastSeen.reset();
      continue;
    }
    lastSeen = *version;
    // Without an expected version the first answer is enough, since it shows at least that the
    // miner is reachable after the upload.
    if (expectedVersion.empty() || sameFirmwareVersion(*version, expectedVersion)) {
      reporter.OnVersions(mac, "", *version);
      return {std::string(flashcode::kSuccess), ""};
    }
    // An older version may still be answering before the miner reboots: keep looking.
  }
  // Cancellation is checked before lastSeen, so that stopping the agent is not reported as a wrong
  // version or a lost miner.
  if (minerCtx.cancelled()) return {std::string(flashcode::kFirmwareUploadFailed), "cancelled"};
  if (lastSeen) {
    reporter.OnVersions(mac, "", *lastSeen);
    log::info("⚠️ ASIC {} (IP: {}) runs firmware {} after the install, expected {}", text::escapeForLog(mac), ip, text::escapeForLog(*lastSeen),
              expectedVersion);
    // A miner can answer without naming a version; lastSeen is then set but empty, and the message
    // needs words in its place.
    return {std::string(flashcode::kFirmwareVersionMismatch),
            fmt::format("runs {}, expected {}", lastSeen->empty() ? "an unnamed version" : *lastSeen,
                        expectedVersion)};
  }
  log::info("⚠️ ASIC {} (IP: {}) did not come back after the firmware install", text::escapeForLog(mac), ip);
  // The time named is the miner's whole deadline, which also covers its download and upload, not
  // just the wait after the install.
  return {std::string(flashcode::kMinerNotBack),
          fmt::format("did not come back within {}", secondsText(options_.minerDeadline))};
}

FlashOutcome FirmwareFlasher::updateSingleASICToLatestTracked(const Context& ctx, const std::string& mac,
                                                              const std::vector<firmware::FirmwareTree>& catalog,
                                                              const std::string& version, const std::string& apiKey,
                                                              MinerProgressReporter& reporter) {
  const std::string ip = options_.miners != nullptr ? options_.miners->GetIPByMAC(mac) : std::string();
  if (ip.empty()) return {std::string(flashcode::kASICNotFound), ""};
  reporter.OnIP(mac, ip);
  // A non-empty ip proves that options_.miners is set, so it is used without a further check. The
  // miner's deadline has not begun yet; it starts in updateSingleASICFirmwareTracked.
  auto info = options_.miners->getMinerInfoCtx(ctx, ip);
  if (!info) return {std::string(flashcode::kGetMinerInfoFailed), info.error().message};
  const std::string model = text::toLower(info->Model);
  const std::string platform = text::toLower(info->Platform);
  const std::string installType = text::toLower(info->InstallType);
  const auto match = firmware::findFirmwareInCatalog(catalog, version, model, platform, installType);
  // A catalog entry without a URL is as good as none, because there would be nothing to download.
  if (!match || match->url.empty()) {
    return {std::string(flashcode::kFirmwareFileNotFound),
            fmt::format("no firmware {} for {} / {} / {}", version, model, platform, installType)};
  }
  // The version makes verifyInstall insist on this release, and together with asic, board and
  // memory it lets obtainFirmware ask the catalog for the file. The match's URL remains the
  // fallback, and its size helps to recognise the right cached file.
  FirmwareFlashRequest request{.firmwareUrl = match->url,
                               .version = version,
                               .asic = match->asic,
                               .board = platform,
                               .memory = installType,
                               .keepSettings = true,
                               .versionBefore = info->FwVersion,
                               .expectedSize = match->file_size};
  return updateSingleASICFirmwareTracked(ctx, mac, apiKey, reporter, request);
}

// ---- batches

std::vector<std::pair<std::string, std::string>> FirmwareFlasher::runWorkers(
    const std::vector<std::string>& macs, int n, const BatchSafety& safety, MinerProgressReporter& reporter,
    const std::function<FlashOutcome(const std::string& mac)>& work) {
  std::mutex resultsMu;
  std::vector<std::pair<std::string, std::string>> results;
  int failures = 0;  // miners flashed without success (under resultsMu)

  const auto record = [&](const std::string& mac, const FlashOutcome& outcome) {
    // The reporter is called outside the lock, from several workers at once, so it has to stand
    // concurrent calls.
    reportFirmwareOutcome(reporter, mac, outcome.code, outcome.message);
    std::lock_guard lock(resultsMu);
    results.emplace_back(mac, outcome.code);
    // Skipped miners do not count as failures; otherwise the number in their messages would grow
    // with each one skipped.
    if (outcome.code != flashcode::kSuccess && outcome.code != flashcode::kBatchStopped) ++failures;
  };
  const auto flashOne = [&](const std::string& mac) {
    // The limit is checked before a miner starts, and miners already at work run to their end.
    // With a limit of 1 and three at work, up to three can fail before the rest are skipped. Zero
    // or less turns the limit off.
    if (safety.stopAfterFailures > 0) {
      int failed = 0;
      {
        std::lock_guard lock(resultsMu);
        failed = failures;
      }
      if (failed >= safety.stopAfterFailures) {
        record(mac, {std::string(flashcode::kBatchStopped),
                     fmt::format("{} miners of the batch failed (limit {})", failed,
                                 safety.stopAfterFailures)});
        return;
      }
    }
    record(mac, work(mac));
  };

  for (const auto& mac : macs) reporter.OnStage(mac, "queued");

  std::size_t first = 0;
  if (safety.pilot && macs.size() > 1) {
    flashOne(macs.front());
    bool pilotOk = false;
    {
      std::lock_guard lock(resultsMu);
      // No worker has started yet, so the last result is the pilot's.
      pilotOk = !results.empty() && results.back().second == flashcode::kSuccess;
    }
    if (!pilotOk) {
      // The remaining miners get a result as well, so that none is left at "queued" when the task
      // is finalised.
      for (std::size_t i = 1; i < macs.size(); ++i) {
        record(macs[i], {std::string(flashcode::kBatchStopped),
                         fmt::format("the pilot miner {} failed", macs.front())});
      }
      return results;
    }
    first = 1;
  }

  // At most n miners past "queued" at a time: the group's threads are the slots, and the
  // miners beyond them wait in order. The threads end with the batch.
  TaskGroup workers({.name = "flash", .maxThreads = n, .keepIdle = std::chrono::milliseconds(0)});
  for (std::size_t i = first; i < macs.size(); ++i) {
    // The mac is copied because the task outlives the loop's step; flashOne can be a reference
    // because the wait below comes before its end.
    workers.spawn([&flashOne, mac = macs[i]] { flashOne(mac); });
  }
  // The workers write to results and use this function's locals, so they must be done before it
  // returns.
  workers.wait();
  return results;
}

FirmwareFlasher::BatchOutcome FirmwareFlasher::runInstallBatch(const BatchRequest& batch,
                                                              MinerProgressReporter& reporter) {
  const std::vector<std::string> macs = distinctMACs(batch.macs);
  const std::string apiKey = options_.settings != nullptr ? options_.settings->GetConfig().ApiKey : std::string();
  // No version is set, so a miner counts as updated as soon as it answers after the upload.
  const FirmwareFlashRequest request{.firmwareUrl = batch.firmwareUrl, .keepSettings = true};
  auto results =
      runWorkers(macs, parseMaxParallel(batch.maxParallel), batch.safety, reporter, [&](const std::string& mac) {
        reporter.OnStage(mac, "downloading");
        // The miner's deadline starts inside this call, so the time it spent waiting for a free
        // slot does not count against it.
        return updateSingleASICFirmwareTracked(root_, mac, apiKey, reporter, request);
      });
  std::string status = finalTaskStatus(macs, results);
  return {std::move(results), std::move(status)};
}

FirmwareFlasher::BatchOutcome FirmwareFlasher::runUpdateBatch(const BatchRequest& batch,
                                                             MinerProgressReporter& reporter) {
  const std::vector<std::string> macs = distinctMACs(batch.macs);
  // Failures before any miner is looked at: every miner gets them and no result is recorded.
  const auto failAll = [&](std::string_view code, const std::string& message) {
    for (const auto& mac : macs) reporter.OnError(mac, std::string(code), message);
    // The status is given directly, since there are no results to derive it from.
    return BatchOutcome{{}, "failed"};
  };

  const Settings settings = options_.settings != nullptr ? options_.settings->GetConfig() : Settings{};
  if (settings.BuildName.empty()) return failAll(flashcode::kFirmwareDownloadFailed, "build_name not configured");
  if (options_.catalog == nullptr) {
    return failAll(flashcode::kFirmwareDownloadFailed, "firmware catalog is not initialized");
  }
  std::string base = options_.catalogBase ? options_.catalogBase() : std::string();
  if (base.empty()) base = options_.catalog->ovraAPIBase();
  // The catalog is fetched once for the batch, so its miners are matched against the same list
  // even if the service publishes a new one meanwhile.
  auto catalog = options_.catalog->fetchFirmwareList(base, settings.BuildName);
  if (!catalog) {
    const auto& failure = catalog.error();
    return failAll(flashcode::kFirmwareDownloadFailed,
                   failure.stage == firmware::CatalogFailure::Stage::Status
                       ? fmt::format("status {}, {}", failure.status, failure.message)
                       : failure.message);
  }
  const std::string version = trimmed(batch.version);
  if (version.empty()) return failAll(flashcode::kFirmwareFileNotFound, "version is required");

  // A reference into catalog, which stays alive until runWorkers has waited for its threads.
  const auto& trees = catalog->firmwares;
  auto results =
      runWorkers(macs, parseMaxParallel(batch.maxParallel), batch.safety, reporter, [&](const std::string& mac) {
        reporter.OnStage(mac, "resolving");
        return updateSingleASICToLatestTracked(root_, mac, trees, version, settings.ApiKey, reporter);
      });
  std::string status = finalTaskStatus(macs, results);
  return {std::move(results), std::move(status)};
}

FirmwareFlasher::BatchOutcome FirmwareFlasher::runSequentialInstall(const std::vector<std::string>& macs,
                                                                   const FirmwareFlashRequest& request,
                                                                   MinerProgressReporter& reporter) {
  const std::vector<std::string> distinct = distinctMACs(macs);
  FirmwareFlashRequest req = request;
  req.filename = trimmed(req.filename);
  BatchOutcome outcome;
  for (const auto& mac : distinct) {
    // The key is read again for each miner, so a change of the settings during a long run reaches
    // the miners still to come.
    const std::string apiKey = options_.settings != nullptr ? options_.settings->GetConfig().ApiKey : std::string();
    const FlashOutcome flashed = updateSingleASICFirmwareTracked(root_, mac, apiKey, reporter, req);
    // Reported right after each miner, so that the task shows its end state while the next is
    // being flashed. A failure does not stop the loop; it only lowers the final status.
    reportFirmwareOutcome(reporter, mac, flashed.code, flashed.message);
    outcome.results.emplace_back(mac, flashed.code);
  }
  outcome.status = finalTaskStatus(distinct, outcome.results);
  return outcome;
}

void FirmwareFlasher::startForTask(const std::string& taskId,
                                   std::function<BatchOutcome(MinerProgressReporter&)> batch) {
  {
    // Counted before the thread exists; otherwise a Stop right after the start could find zero and
    // return while the batch is about to run.
    std::lock_guard lock(mu_);
    ++running_;
  }
  batches_.spawn([this, taskId, batch = std::move(batch)] {
    std::shared_ptr<MinerProgressReporter> reporter;
    if (options_.tracker != nullptr) reporter = options_.tracker->Reporter(taskId);
    // A task the tracker does not hold is still flashed, only without reports.
    if (!reporter) reporter = std::make_shared<NoReporter>();
    const BatchOutcome outcome = batch(*reporter);
    // The task is finalised before the count drops, so once Stop returns true the tracker has been
    // given the final status of each batch.
    if (options_.tracker != nullptr) options_.tracker->FinalizeTask(taskId, outcome.status);
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    idle_.notify_all();
  });
}

void FirmwareFlasher::startInstall(BatchRequest batch) {
  // Copied first, because the batch is moved into the lambda in the same call that needs the id.
  const std::string taskId = batch.taskId;
  startForTask(taskId, [this, batch = std::move(batch)](MinerProgressReporter& reporter) {
    return runInstallBatch(batch, reporter);
  });
}

void FirmwareFlasher::startUpdate(BatchRequest batch) {
  const std::string taskId = batch.taskId;
  startForTask(taskId, [this, batch = std::move(batch)](MinerProgressReporter& reporter) {
    return runUpdateBatch(batch, reporter);
  });
}

void FirmwareFlasher::startSequentialInstall(const std::string& taskId, std::vector<std::string> macs,
                                             FirmwareFlashRequest request) {
  startForTask(taskId, [this, macs = std::move(macs), request = std::move(request)](MinerProgressReporter& reporter) {
    return runSequentialInstall(macs, request, reporter);
  });
}

bool FirmwareFlasher::Stop(std::chrono::milliseconds limit) {
  // Cancelling comes first, so that pauses and transfers end early and the wait can be short.
  // root_ is not renewed: a batch started later runs on a cancelled context.
  root_.cancel();
  std::unique_lock lock(mu_);
  // False means that the limit passed with batches still running; they are not cut off and still
  // use this object.
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace talvane::flashing
