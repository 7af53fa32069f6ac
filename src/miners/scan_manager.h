// The scan scheduler: runs a scan on every tick of the scan interval and on triggers, at most
// one scan at a time (a forced trigger replaces the running scan). One scan = sweep and merge,
// farm synchronisation, key checks, re-registration with the monitoring service and a push of
// the new table to browsers.
//
// Ticks and triggers are short: they come on the clock's thread and only decide whether a
// scan starts. The scan itself blocks for its sweep, so it runs on the blocking pool; the
// scheduler never waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/periodic_task.h"
#include "core/result.h"
#include "core/task_group.h"
#include "miners/asic_service.h"

namespace talvane::miners {

// What a scan needs of the cloud link (implemented by the stream manager).
class FarmLink {
 public:
  virtual ~FarmLink() = default;
  virtual Result<std::vector<std::string>> GetFarmASICs() = 0;
  virtual void ReregisterControlStream() = 0;
  virtual void ReregisterAllStreams() = 0;
};

// Where a scan pushes the new miner table (implemented by the browser push hub).
class MinerTableSink {
 public:
  virtual ~MinerTableSink() = default;
  virtual void BroadcastMiners(const std::vector<MinerData>& rows) = 0;
};

struct ScanStatus {
  bool running = false;
  std::int32_t scanID = 0;
};

// Scans that ended, whatever their outcome (swept, failed, cancelled or replaced), and how long
// the last of them ran.
struct ScanTotals {
  std::uint64_t ended = 0;
  std::chrono::nanoseconds lastDuration{0};
};

struct ScanManagerOptions {
  // Overrides the interval read from the settings at loop start (tests run it in ms).
  std::optional<std::chrono::milliseconds> interval;
  // Environment lookup for API_KEY, OVRA_AGENT_API_KEY and AUTO_INSTALL_APIKEY.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Times the ticks and hands triggers over. Needed by start(); RunBackground without one
  // times them on its own calling thread.
  std::shared_ptr<Clock> clock;
  // Where scans run. None: threads of the scheduler's own, started when a scan starts.
  TaskGroup* pool = nullptr;
};

class ScanManager {
 public:
  ScanManager(ASICService& asicService, ScanManagerOptions options);
  ~ScanManager();  // stops, cancels running scans and waits for their tasks

  // Starts the first scan now, then one every scan interval, and takes triggers from now on.
  // False (and nothing runs, triggers wait forever) when no scan networks are configured.
  bool start();
  // Ends ticks and triggers. A scan in progress carries on; see cancelScans().
  void stop();
  // Cancels the running scan and waits up to `limit` for every scan task to end. False when
  // one overran.
  bool cancelScans(std::chrono::milliseconds limit);

  // start(), then stop() once ctx ends; returns at once when start() does not start.
  void RunBackground(const Context& ctx);

  // Offer a trigger without waiting; return the scan number current at the call.
  std::int32_t TriggerIdle() { return enqueueTrigger(false, false); }
  std::int32_t TriggerManual() { return enqueueTrigger(false, true); }
  std::int32_t TriggerForced() { return enqueueTrigger(true, true); }
  std::int32_t enqueueTrigger(bool forced, bool pruneMissing);

  [[nodiscard]] ScanStatus Status() const;
  [[nodiscard]] ScanTotals scanTotals() const;

  // Replaceable while running (the cloud link is rebuilt when its endpoint changes).
  void setStreamManager(std::shared_ptr<FarmLink> link);
  void setWSManager(MinerTableSink* sink);

 private:
  struct Trigger {
    bool forced;
    bool pruneMissing;
  };
  void startScanIfIdle(bool pruneMissing);
  void startScanForced(bool pruneMissing);
  void startScanLocked(bool pruneMissing);
  void runScan(Context ctx, std::int32_t number, bool pruneMissing);
  // Takes the waiting trigger, if any, and acts on it.
  void takeTrigger();
  void scheduleTriggerLocked();

  // Lets timer calls reach the scheduler only while it is started.
  struct Gate {
    std::mutex mutex;
    ScanManager* owner = nullptr;
    std::shared_ptr<Clock> clock;
  };
  void performDiscovery(const Context& ctx, std::int32_t number, bool pruneMissing);
  std::string apiKey(bool& fromEnvironment) const;

  ASICService& asicService_;
  ScanManagerOptions options_;
  std::atomic<std::shared_ptr<FarmLink>> streamManager_;
  std::atomic<MinerTableSink*> wsManager_{nullptr};

  mutable std::mutex mu_;  // guards cancel_, tasks_, closing_, totals_ and the start of scans
  std::condition_variable tasksDone_;
  std::optional<Context> cancel_;  // the running scan's context, present exactly while one runs
  std::atomic<std::int32_t> scanID_{0};
  int tasks_ = 0;         // scan tasks started and not yet ended (replaced ones included)
  bool closing_ = false;  // set by the destructor: no scan starts any more
  ScanTotals totals_;

  std::mutex triggerMutex_;  // the trigger queue, capacity 1
  std::optional<Trigger> trigger_;

  // Lock order: gate_->mutex, then mu_ or triggerMutex_.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<PeriodicTask> ticks_;
  std::unique_ptr<TaskGroup> ownPool_;  // only without options.pool
  TaskGroup* pool_ = nullptr;
};

}  // namespace talvane::miners
