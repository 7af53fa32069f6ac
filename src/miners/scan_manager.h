// The scan scheduler: one background loop that runs a scan on every tick of the scan
// interval and on triggers, at most one scan at a time (a forced trigger replaces the
// running scan). One scan = sweep and merge, farm synchronisation, key checks,
// re-registration with the monitoring service and a push of the new table to browsers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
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

struct ScanManagerOptions {
  // Overrides the interval read from the settings at loop start (tests run it in ms).
  std::optional<std::chrono::milliseconds> interval;
  // Environment lookup for API_KEY, OVRA_AGENT_API_KEY and AUTO_INSTALL_APIKEY.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

class ScanManager {
 public:
  ScanManager(ASICService& asicService, ScanManagerOptions options);
  ~ScanManager();  // cancels running scans and waits for their tasks

  // The loop; returns when ctx ends. Run on a thread of its own.
  void RunBackground(const Context& ctx);

  // Offer a trigger without waiting; return the scan number current at the call.
  std::int32_t TriggerIdle() { return enqueueTrigger(false, false); }
  std::int32_t TriggerManual() { return enqueueTrigger(false, true); }
  std::int32_t TriggerForced() { return enqueueTrigger(true, true); }
  std::int32_t enqueueTrigger(bool forced, bool pruneMissing);

  [[nodiscard]] ScanStatus Status() const;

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
  void performDiscovery(const Context& ctx, std::int32_t number, bool pruneMissing);
  std::string apiKey(bool& fromEnvironment) const;

  ASICService& asicService_;
  ScanManagerOptions options_;
  std::atomic<std::shared_ptr<FarmLink>> streamManager_;
  std::atomic<MinerTableSink*> wsManager_{nullptr};

  mutable std::mutex mu_;  // guards cancel_ and the start of scans
  std::optional<Context> cancel_;  // the running scan's context, present exactly while one runs
  std::atomic<std::int32_t> scanID_{0};
  bool closing_ = false;  // set by the destructor: no scan starts any more

  std::mutex triggerMutex_;  // the trigger queue, capacity 1
  std::condition_variable triggerReady_;
  std::optional<Trigger> trigger_;

  TaskGroup scans_;
};

}  // namespace talvane::miners
