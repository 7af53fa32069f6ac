// The farm manager keeps the farm's membership in the monitoring service in step with the
// agent: every two minutes (while a farm is named in the environment) it reports the managed
// miners so the service adds them to the farm; on request it takes miners out of management
// and out of the farm; and it deletes the agent's key from a miner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/periodic_task.h"
#include "core/result.h"
#include "core/task_group.h"
#include "miners/asic_service.h"
#include "net/http_client.h"

namespace talvane::miners {

class ScanManager;

// What the monitoring service answered to a removal from the farm.
struct FarmRemoval {
  bool success = false;  // the service took the miners off the farm
  std::int32_t removedCount = 0;
  std::string message;
};
// Removes the MACs from the farm through the standing link to the service.
using RemoveFromFarmCall =
    std::function<Result<FarmRemoval>(const std::vector<std::string>& macs, const std::string& farmHashID)>;

// MACs as the request wrote them.
struct RemoveResult {
  std::vector<std::string> Success;
  std::vector<std::string> Skipped;
  std::map<std::string, std::string> Failed;  // MAC to the reason it was not removed
  // Why the farm was not changed (no farm id, no link, the call failed or was refused); empty
  // once the service removed the miners. When set, every MAC is in Failed and the managed
  // list is as it was: a miner the farm keeps would be managed again by the next scan.
  std::string farmUnchanged;
};

struct FarmManagerOptions {
  net::HttpClient* http = nullptr;  // shared outbound engine; requests use a 30 s profile
  // The monitoring service's HTTPS base (the server manager's choice). Unset: defaultHTTPSBase.
  std::function<std::string()> httpsBase;
  std::string defaultHTTPSBase;
  // Environment lookup; FARM_HASH_ID is read at creation and again at every tick.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // The periodic auto-add: its timers, where its runs go, and its rhythm.
  std::shared_ptr<Clock> clock;
  TaskGroup* pool = nullptr;  // runs and the scan trigger after a removal; none: threads of its own
  Clock::duration period{std::chrono::seconds(120)};
  Clock::duration firstDelay{std::chrono::seconds(120)};
  std::chrono::milliseconds requestLimit{std::chrono::seconds(30)};
};

class FarmManager {
 public:
  // Reads the settings and the environment once.
  FarmManager(ASICService& asicService, FarmManagerOptions options);
  ~FarmManager();  // stops the periodic task
  FarmManager(const FarmManager&) = delete;
  FarmManager& operator=(const FarmManager&) = delete;

  // Wiring; both may be set again while requests run (the link is rebuilt on reconnection).
  // `current` returns the live stream manager's removal call, or an empty one while none exists.
  void setStreamManager(std::function<RemoveFromFarmCall()> current);
  void setScanManager(ScanManager* scanManager);
  // What setScanManager installs: an idle scan trigger, sent from a task of its own.
  void setIdleScanTrigger(std::function<void()> trigger);

  // The periodic auto-add: first run one period after start. Needs options.clock.
  void startFarmManagement();
  // Ends it: cancels a run in progress and waits a bounded time. True when none is left.
  bool stop();
  // One tick: auto-add when FARM_HASH_ID is non-empty in the environment right now.
  void performFarmManagement(const Context& ctx = Context::background());

  Result<> AutoAddASICsToFarm(const Context& ctx = Context::background());
  Result<RemoveResult> RemoveASICsFromManagement(const std::vector<std::string>& macs, const std::string& farmHashID);
  Result<> clearAPIKeyFromASIC(const std::string& mac);
  Result<> clearAPIKeyFromASICByIP(const std::string& mac, const std::string& ip);
  // Like the miner service's unlock, on this manager's 30 s client; any status but 200 is
  // "unlock failed with status %d".
  Result<std::string> unlockASIC(const std::string& ip, const std::string& password);

  [[nodiscard]] const std::string& farmHashID() const { return farmHashID_; }
  // Runs of the periodic task so far (for tests).
  [[nodiscard]] std::uint64_t runs() const;

 private:
  [[nodiscard]] std::string agentAPIKey() const;
  [[nodiscard]] std::string monitoringBase() const;
  [[nodiscard]] net::HttpRequest minerCall(const std::string& ip, const char* path) const;
  [[nodiscard]] bool farmInEnvironment() const;

  FarmManagerOptions options_;
  std::string farmHashID_;
  std::string apiKey_;
  ASICService& asicService_;

  mutable std::mutex wiringMu_;  // guards the two below; never held across a call
  std::function<RemoveFromFarmCall()> streamManager_;
  std::function<void()> idleScanTrigger_;

  TaskGroup ownTasks_{{.name = "farm"}};  // used only without options.pool
  TaskGroup& tasks_;
  std::unique_ptr<PeriodicTask> loop_;
};

}  // namespace talvane::miners
