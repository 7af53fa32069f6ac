#include "miners/scan_manager.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/ranges.h>

#include "core/duration.h"
#include "core/log.h"
#include "net/address_ranges.h"

namespace talvane::miners {
namespace {

// The boolean spellings operators use in the environment; anything else is false.
bool envTrue(const std::optional<std::string>& value) {
  if (!value) return false;
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  return std::find(std::begin(kTrue), std::end(kTrue), *value) != std::end(kTrue);
}

}  // namespace

ScanManager::ScanManager(ASICService& asicService, ScanManagerOptions options)
    : asicService_(asicService), options_(std::move(options)) {
  if (!options_.getenv) {
    options_.getenv = [](const std::string& name) -> std::optional<std::string> {
      if (const char* value = std::getenv(name.c_str())) return std::string(value);
      return std::nullopt;
    };
  }
}

ScanManager::~ScanManager() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (cancel_) cancel_->cancel();
  }
  // Replaced scans were cancelled when they were replaced; every scan ends on its own task.
  scans_.wait();
}

void ScanManager::setStreamManager(std::shared_ptr<FarmLink> link) { streamManager_.store(std::move(link)); }

void ScanManager::setWSManager(MinerTableSink* sink) { wsManager_.store(sink); }

std::int32_t ScanManager::enqueueTrigger(bool forced, bool pruneMissing) {
  // Read first: the loop may start the triggered scan before this call returns.
  const std::int32_t current = scanID_.load();
  bool queued = false;
  {
    std::lock_guard lock(triggerMutex_);
    if (!trigger_) {
      trigger_ = Trigger{forced, pruneMissing};
      queued = true;
    }
  }
  if (queued) {
    triggerReady_.notify_one();
  } else {
    log::info("Scan already queued, skipping duplicate request");
  }
  return current;
}

ScanStatus ScanManager::Status() const {
  std::lock_guard lock(mu_);
  return ScanStatus{cancel_.has_value(), scanID_.load()};
}

void ScanManager::RunBackground(const Context& ctx) {
  const Settings settings = asicService_.settings().GetConfig();
  if (settings.ScanNetworks.empty()) {
    log::info("No scan networks configured — background scanning disabled");
    return;
  }
  // Read once: a later change of the setting does not retime the running loop.
  const std::chrono::nanoseconds interval =
      options_.interval ? std::chrono::nanoseconds(*options_.interval)
                        : std::chrono::nanoseconds(std::chrono::seconds(asicService_.settings().GetScanInterval()));
  log::info("Network scanning every {}", formatDuration(interval));
  const auto period = std::max(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval),
                               std::chrono::steady_clock::duration(std::chrono::milliseconds(1)));
  auto nextTick = std::chrono::steady_clock::now() + period;

  const auto wake = ctx.onCancel([this] {
    std::lock_guard lock(triggerMutex_);
    triggerReady_.notify_all();
  });

  log::info("Starting initial network scan...");
  startScanIfIdle(false);

  for (;;) {
    std::optional<Trigger> trigger;
    bool tick = false;
    {
      std::unique_lock lock(triggerMutex_);
      triggerReady_.wait_until(lock, nextTick, [&] { return trigger_.has_value() || ctx.expired(); });
      if (ctx.expired()) break;
      if (trigger_) {
        trigger = std::exchange(trigger_, std::nullopt);  // frees the slot for the next trigger
      } else if (std::chrono::steady_clock::now() >= nextTick) {
        tick = true;
      }
    }
    if (trigger) {
      if (trigger->forced) {
        startScanForced(trigger->pruneMissing);
      } else {
        startScanIfIdle(trigger->pruneMissing);
      }
    } else if (tick) {
      // Like a ticker that drops ticks nobody took: the next one stays on the grid.
      const auto now = std::chrono::steady_clock::now();
      while (nextTick <= now) nextTick += period;
      startScanIfIdle(false);
    }
  }
  log::info("Background scanning stopped");
}

void ScanManager::startScanIfIdle(bool pruneMissing) {
  std::unique_lock lock(mu_);
  if (cancel_) {
    lock.unlock();
    log::info("Scan already in progress, skipping");
    return;
  }
  startScanLocked(pruneMissing);
}

void ScanManager::startScanForced(bool pruneMissing) {
  std::lock_guard lock(mu_);
  if (cancel_) {
    log::info("Cancelling current scan and starting a new one");
    cancel_->cancel();  // the old scan winds down on its own task
  }
  startScanLocked(pruneMissing);
}

void ScanManager::startScanLocked(bool pruneMissing) {
  if (closing_) return;
  // Not derived from the loop's context: the end of the loop does not stop a running scan.
  Context scanCtx = Context::background().withCancel();
  cancel_ = scanCtx;
  const std::int32_t number = scanID_.fetch_add(1) + 1;
  // Spawned while mu_ is held so the destructor, which takes mu_ first, waits for it too.
  scans_.spawn([this, scanCtx = std::move(scanCtx), number, pruneMissing]() mutable {
    runScan(std::move(scanCtx), number, pruneMissing);
  });
}

void ScanManager::runScan(Context ctx, std::int32_t number, bool pruneMissing) {
  log::line(pruneMissing ? "Manual scan started" : "Periodic scan started");
  performDiscovery(ctx, number, pruneMissing);
  ctx.cancel();
  std::lock_guard lock(mu_);
  // A scan replaced by a forced one must not mark its successor as finished.
  if (scanID_.load() == number) cancel_.reset();
}

std::string ScanManager::apiKey(bool& fromEnvironment) const {
  for (const char* name : {"API_KEY", "OVRA_AGENT_API_KEY"}) {
    if (auto value = options_.getenv(name); value && !value->empty()) {
      fromEnvironment = true;
      return *value;
    }
  }
  fromEnvironment = false;
  return asicService_.settings().GetConfig().ApiKey;
}

void ScanManager::performDiscovery(const Context& ctx, std::int32_t number, bool pruneMissing) {
  SettingsStore& store = asicService_.settings();
  const std::vector<std::string> ranges = net::ParseNetworks(store.GetConfig().ScanNetworks);
  log::info("Scanning networks: [{}]", fmt::join(ranges, " "));

  auto swept = asicService_.DiscoverASICsWithContext(ctx, ranges, "");
  if (!swept) {
    if (ctx.cancelled()) {
      log::info("Scan cancelled");
    } else {
      log::info("Scan failed: {}", swept.error().message);
    }
    return;  // the registry stays as it was
  }
  const std::vector<DiscoveredASIC>& found = *swept;
  log::info("Found {} miner(s)", found.size());
  asicService_.SaveDiscoveredASICs(found, pruneMissing);

  if (const std::shared_ptr<FarmLink> farm = streamManager_.load()) {
    auto farmMACs = farm->GetFarmASICs();
    if (!farmMACs) {
      log::info("Could not sync monitoring list: {}", farmMACs.error().message);
    } else {
      asicService_.SyncManagedFromFarm(*farmMACs);
      log::info("In monitoring: {} miner(s)", farmMACs->size());
      asicService_.RemoveUnsupportedFromManaged();
    }
  }

  const std::vector<DiscoveredASIC> eligible = FilterByFirmware(found, store.GetFirmwareFilter());
  bool keyFromEnvironment = false;
  const std::string key = apiKey(keyFromEnvironment);
  if (!key.empty() && !eligible.empty()) {
    // Only a key given to this machine through its environment may be installed unasked.
    const bool autoInstall = keyFromEnvironment && envTrue(options_.getenv("AUTO_INSTALL_APIKEY"));
    const std::string password = store.GetConfig().Password;
    std::vector<std::string> verified;
    for (const auto& miner : eligible) {
      const bool hasKey = autoInstall ? asicService_.VerifyOrInstallAPIKey(miner.MAC, miner.IP, key, password)
                                      : asicService_.CheckAPIKeyOnASIC(miner.IP, key);
      if (hasKey) {
        verified.push_back(miner.MAC);
        asicService_.AddHasKeyMAC(miner.MAC, miner.IP);
      }
    }
    asicService_.SyncHasKeyFromScan(verified);
    log::info("API key verified on {} miner(s)", verified.size());
  } else {
    asicService_.SyncHasKeyFromScan({});
  }

  const std::size_t managed = asicService_.GetTrulyManagedMACs().size();
  if (managed > 0) {
    if (const std::shared_ptr<FarmLink> farm = streamManager_.load()) {
      farm->ReregisterControlStream();
      farm->ReregisterAllStreams();
    }
  }

  if (MinerTableSink* sink = wsManager_.load()) sink->BroadcastMiners(asicService_.GetDiscoveredMiners());

  log::info("Scan finished — discovered: {}, in monitoring: {}", found.size(), managed);
}

}  // namespace talvane::miners
