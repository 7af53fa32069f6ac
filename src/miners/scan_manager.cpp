#include "miners/scan_manager.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/ranges.h>

#include "core/duration.h"
#include "core/log.h"
#include "core/settings.h"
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
  pool_ = options_.pool;
  if (pool_ == nullptr) {
    ownPool_ = std::make_unique<TaskGroup>(TaskGroupOptions{.name = "scan"});
    pool_ = ownPool_.get();
  }
}

ScanManager::~ScanManager() {
  stop();
  std::unique_lock lock(mu_);
  closing_ = true;
  if (cancel_) cancel_->cancel();
  // Replaced scans were cancelled when they were replaced; every scan ends on its own task.
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

void ScanManager::setStreamManager(std::shared_ptr<FarmLink> link) { streamManager_.store(std::move(link)); }

void ScanManager::setWSManager(MinerTableSink* sink) { wsManager_.store(sink); }

std::int32_t ScanManager::enqueueTrigger(bool forced, bool pruneMissing) {
  // Read first: the scheduler may start the triggered scan before this call returns.
  const std::int32_t current = scanID_.load();
  bool queued = false;
  {
    std::lock_guard lock(triggerMutex_);
    if (!trigger_) {
      trigger_ = Trigger{forced, pruneMissing};
      queued = true;
    }
  }
  if (!queued) {
    log::info("Scan already queued, skipping duplicate request");
    return current;
  }
  std::lock_guard gate(gate_->mutex);
  if (gate_->owner != nullptr) scheduleTriggerLocked();
  return current;
}

// gate_->mutex held. The trigger is taken on the clock's thread, like a tick.
void ScanManager::scheduleTriggerLocked() {
  gate_->clock->callAfter(Clock::duration::zero(), [gate = gate_] {
    std::lock_guard lock(gate->mutex);
    if (gate->owner != nullptr) gate->owner->takeTrigger();
  });
}

void ScanManager::takeTrigger() {
  std::optional<Trigger> trigger;
  {
    std::lock_guard lock(triggerMutex_);
    trigger = std::exchange(trigger_, std::nullopt);  // frees the slot for the next trigger
  }
  if (!trigger) return;  // taken by an earlier call
  if (trigger->forced) {
    startScanForced(trigger->pruneMissing);
  } else {
    startScanIfIdle(trigger->pruneMissing);
  }
}

ScanStatus ScanManager::Status() const {
  std::lock_guard lock(mu_);
  return ScanStatus{cancel_.has_value(), scanID_.load()};
}

ScanTotals ScanManager::scanTotals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

bool ScanManager::start() {
  if (ticks_ || !options_.clock) return false;  // once only, and only with a clock to time it
  const Settings settings = asicService_.settings().GetConfig();
  if (settings.ScanNetworks.empty()) {
    log::info("No scan networks configured — background scanning disabled");
    return false;
  }
  // Read once: a later change of the setting does not retime the running scheduler.
  const std::chrono::nanoseconds interval =
      options_.interval ? std::chrono::nanoseconds(*options_.interval)
                        : std::chrono::nanoseconds(std::chrono::seconds(asicService_.settings().GetScanInterval()));
  log::info("Network scanning every {}", formatDuration(interval));
  const auto period = std::max(std::chrono::duration_cast<Clock::duration>(interval),
                               Clock::duration(std::chrono::milliseconds(1)));

  log::info("Starting initial network scan...");
  startScanIfIdle(false);

  // A tick nobody could take is dropped: the next one stays on the grid.
  ticks_ = std::make_unique<PeriodicTask>(
      PeriodicTaskOptions{.name = "scan ticks", .period = period, .firstDelay = period, .clock = options_.clock},
      [this](const Context&) { startScanIfIdle(false); });
  ticks_->start();

  std::lock_guard gate(gate_->mutex);
  gate_->clock = options_.clock;
  gate_->owner = this;
  bool waiting = false;
  {
    std::lock_guard lock(triggerMutex_);
    waiting = trigger_.has_value();
  }
  if (waiting) scheduleTriggerLocked();
  return true;
}

void ScanManager::stop() {
  if (!ticks_) return;
  {
    std::lock_guard gate(gate_->mutex);
    if (gate_->owner == nullptr) return;  // stopped already
    gate_->owner = nullptr;
  }
  ticks_->stop();
  log::info("Background scanning stopped");
}

bool ScanManager::cancelScans(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (cancel_) cancel_->cancel();
  return tasksDone_.wait_for(lock, limit, [&] { return tasks_ == 0; });
}

void ScanManager::RunBackground(const Context& ctx) {
  // Without a clock the ticks are timed here, on the thread that runs this loop.
  std::optional<boost::asio::io_context> ownTimers;
  if (!options_.clock) {
    ownTimers.emplace();
    options_.clock = steadyClockOn(*ownTimers);
  }
  if (start()) {
    if (ownTimers) {
      auto work = boost::asio::make_work_guard(*ownTimers);
      const auto wake = ctx.onCancel([&] { ownTimers->stop(); });
      ownTimers->run();
    } else {
      std::mutex m;
      std::condition_variable ended;
      bool over = false;
      const auto wake = ctx.onCancel([&] {
        std::lock_guard lock(m);
        over = true;
        ended.notify_all();
      });
      std::unique_lock lock(m);
      ended.wait(lock, [&] { return over; });
    }
    stop();
  }
  if (ownTimers) {
    // Their timers live on ownTimers, which ends here.
    ticks_.reset();
    options_.clock.reset();
    std::lock_guard gate(gate_->mutex);
    gate_->clock.reset();
  }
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
  // Not derived from the scheduler's context: stopping the ticks does not stop a running scan.
  Context scanCtx = Context::background().withCancel();
  cancel_ = scanCtx;
  const std::int32_t number = scanID_.fetch_add(1) + 1;
  // Counted while mu_ is held so the destructor, which takes mu_ first, waits for it too.
  ++tasks_;
  pool_->spawn([this, scanCtx = std::move(scanCtx), number, pruneMissing]() mutable {
    runScan(std::move(scanCtx), number, pruneMissing);
  });
}

void ScanManager::runScan(Context ctx, std::int32_t number, bool pruneMissing) {
  log::line(pruneMissing ? "Manual scan started" : "Periodic scan started");
  // Measured, not scheduled: the wall of the steady clock, whichever clock times the ticks.
  const auto started = std::chrono::steady_clock::now();
  performDiscovery(ctx, number, pruneMissing);
  ctx.cancel();
  const auto took = std::chrono::steady_clock::now() - started;
  std::lock_guard lock(mu_);
  ++totals_.ended;
  totals_.lastDuration = took;
  // A scan replaced by a forced one must not mark its successor as finished.
  if (scanID_.load() == number) cancel_.reset();
  --tasks_;
  tasksDone_.notify_all();
}

std::string ScanManager::apiKey(bool& fromEnvironment) const {
  if (auto value = apiKeyFromEnvironment(options_.getenv)) {
    fromEnvironment = true;
    return *value;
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
